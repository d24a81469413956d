/*
 * Tests PrepareUploadedPicture with pictures encoded by gdk-pixbuf and checks its output by
 * decoding it with TurboJPEG. Png makes a picture of one colour, and Decode returns a JPEG's size
 * and its centre pixel, which is enough because each test picture has a single colour. The cases
 * cover a PNG converted to a JPEG, transparency flattened onto black, a JPEG passed through
 * unchanged, and the refusals with their statuses.
 */
#include "server/web/uploaded_picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <memory>
#include <vector>

namespace {

// A PNG of one colour made by gdk-pixbuf, an independent encoder.
std::vector<uint8_t> Png(int width, int height, bool alpha, guint32 rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  // gdk_pixbuf_fill takes the colour as 0xRRGGBBAA; the alpha byte has no effect when the picture
  // has no alpha channel.
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::vector<uint8_t> bytes(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// Width, height and the centre pixel of a JPEG.
struct Decoded {
  int width = 0, height = 0;
  uint8_t r = 0, g = 0, b = 0;
};
Decoded Decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &cs), 0);
  std::vector<uint8_t> rgb(static_cast<size_t>(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), d.width, 0, d.height,
                          TJPF_RGB, 0),
            0);
  // Byte offset of the middle pixel: for 64 x 48 it is (24 x 64 + 32) x 3 = 4704.
  const size_t centre = (static_cast<size_t>(d.height / 2) * d.width + d.width / 2) * 3;
  d.r = rgb[centre];
  d.g = rgb[centre + 1];
  d.b = rgb[centre + 2];
  tjDestroy(tj);
  return d;
}

TEST(UploadedPicture, APngBecomesAJpegOfTheSamePicture) {
  const UploadedPicture result = PrepareUploadedPicture(Png(64, 48, false, 0x20C040FF));
  ASSERT_EQ(result.status, 200) << result.error;
  const Decoded d = Decode(result.jpeg);
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);
  // A tolerance of 3 allows for the loss of JPEG encoding.
  EXPECT_NEAR(d.r, 0x20, 3);
  EXPECT_NEAR(d.g, 0xC0, 3);
  EXPECT_NEAR(d.b, 0x40, 3);
}

TEST(UploadedPicture, TransparentPartsOfAPngBecomeBlack) {
  // 0xFFFFFF00 is white at alpha 0, which the conversion scales to 0 in every channel; a sum under
  // 10 leaves room for JPEG noise.
  const UploadedPicture result = PrepareUploadedPicture(Png(16, 16, true, 0xFFFFFF00));
  ASSERT_EQ(result.status, 200) << result.error;
  const Decoded d = Decode(result.jpeg);
  EXPECT_LT(d.r + d.g + d.b, 10);
}

TEST(UploadedPicture, AJpegIsKeptAsItIs) {
  const UploadedPicture png = PrepareUploadedPicture(Png(32, 32, false, 0xFF0000FF));
  ASSERT_EQ(png.status, 200);
  // The JPEG made from the PNG is fed back in and must come back byte for byte.
  const UploadedPicture jpeg = PrepareUploadedPicture(png.jpeg);
  EXPECT_EQ(jpeg.status, 200);
  EXPECT_EQ(jpeg.jpeg, png.jpeg);
}

TEST(UploadedPicture, RefusesWhatIsNotAPictureItCanStore) {
  std::vector<uint8_t> cutPng = Png(64, 64, false, 0x000000FF);
  // Half the file still holds the IHDR header with a size under the limits, so this refusal comes
  // from decoding.
  cutPng.resize(cutPng.size() / 2);
  // It starts with the JPEG signature, so it reaches the JPEG reader and is refused with 422
  // rather than the 415 of an unknown format.
  std::vector<uint8_t> brokenJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 1, 2};
  const struct {
    std::vector<uint8_t> bytes;
    int status;
  } cases[] = {
      {{}, 415},
      {{'G', 'I', 'F', '8', '9', 'a'}, 415},
      {brokenJpeg, 422},
      {cutPng, 422},
      {Png(3841, 10, false, 0), 422},
      {Png(10, 2161, false, 0), 422},
  };
  // Each refused result must also have an empty jpeg and an error message.
  for (const auto& c : cases) {
    const UploadedPicture result = PrepareUploadedPicture(c.bytes);
    // The body size shows which case failed.
    EXPECT_EQ(result.status, c.status) << c.bytes.size();
    EXPECT_TRUE(result.jpeg.empty());
    EXPECT_FALSE(result.error.empty());
  }
}

}  // namespace
