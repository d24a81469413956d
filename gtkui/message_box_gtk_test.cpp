#include "gtkui/message_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtkui/service_window.h"
#include "gtkui/widgets.h"

// Message boxes and the service window's buttons on a display (the ctest run gives them a
// virtual one). Screenshots of the boxes are written to TAVO_BOX_SHOTS when it names a folder.

namespace {

class OnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  static void Settle(GtkWidget* window) {
    for (int i = 0; i < 5000 && !gtk_widget_get_mapped(window); ++i) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

// The image widget a box shows in front of its text, or nullptr.
GtkWidget* IconOf(GtkWidget* dialog) {
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* row = gtk_widget_get_parent(text);
  GList* children = gtk_container_get_children(GTK_CONTAINER(row));
  GtkWidget* icon = nullptr;
  for (GList* child = children; child != nullptr; child = child->next) {
    if (GTK_IS_IMAGE(child->data) && gtk_widget_get_visible(GTK_WIDGET(child->data))) {
      icon = GTK_WIDGET(child->data);
    }
  }
  g_list_free(children);
  return icon;
}

constexpr int kIconRows = 48;  // a dialog-size icon

// Pixels of the box's part left of its text (where the icon stands) that differ clearly from
// the box's background.
int DrawnPixelsLeftOfText(GtkWidget* dialog, const std::string& shot) {
  GdkWindow* window = gtk_widget_get_window(dialog);
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
  // The screen holds the box once it has been drawn: its background is light, not the black
  // of a window that was mapped but not painted yet.
  g_autoptr(GdkPixbuf) picture = nullptr;
  for (int attempt = 0; attempt < 300; ++attempt) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_sync(gdk_window_get_display(window));
    g_clear_object(&picture);
    picture = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
    if (picture != nullptr && gdk_pixbuf_read_pixels(picture)[0] > 100) break;
    g_usleep(10000);
  }
  if (picture == nullptr) return -1;
  if (const char* folder = std::getenv("TAVO_BOX_SHOTS")) {
    gdk_pixbuf_save(picture, (std::string(folder) + "/" + shot + ".png").c_str(), "png",
                    nullptr, nullptr);
  }
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  int textLeft = 0;
  int textTop = 0;
  gtk_widget_translate_coordinates(text, dialog, 0, 0, &textLeft, &textTop);
  // Down to the text's bottom or the icon's, whichever is lower; the buttons lie below.
  const int bottom = std::min(height, textTop + std::max(gtk_widget_get_allocated_height(text),
                                                         kIconRows));
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* rows = gdk_pixbuf_read_pixels(picture);
  const guchar* background = rows + 2 * stride + 2 * channels;
  int drawn = 0;
  for (int y = 0; y < bottom; ++y) {
    for (int x = 0; x < textLeft && x < width; ++x) {
      const guchar* p = rows + y * stride + x * channels;
      const int difference = std::abs(p[0] - background[0]) + std::abs(p[1] - background[1]) +
                             std::abs(p[2] - background[2]);
      if (difference > 90) ++drawn;
    }
  }
  return drawn;
}

struct IconCase {
  const char* name;
  int flags;
  const char* icon;  // nullptr: no icon
};

class BoxIcons : public OnDisplay, public testing::WithParamInterface<IconCase> {};

TEST_P(BoxIcons, EachKindShowsItsIconAtDialogSize) {
  const IconCase& c = GetParam();
  EXPECT_STREQ(BoxIconName(c.flags), c.icon);
  OwnedWidget dialog(NewMessageDialog(nullptr, "Box", "No connection!", c.flags, true));
  gtk_widget_show(dialog.get());
  Settle(dialog.get());
  GtkWidget* icon = IconOf(dialog.get());
  const int drawn = DrawnPixelsLeftOfText(dialog.get(), c.name);
  if (c.icon == nullptr) {
    EXPECT_EQ(icon, nullptr);
    EXPECT_LT(drawn, 100);  // at most the first letters of the text
    return;
  }
  ASSERT_NE(icon, nullptr);
  const gchar* name = nullptr;
  GtkIconSize size = GTK_ICON_SIZE_INVALID;
  gtk_image_get_icon_name(GTK_IMAGE(icon), &name, &size);
  EXPECT_STREQ(name, c.icon);
  EXPECT_EQ(size, GTK_ICON_SIZE_DIALOG);
  // The screenshot shows it: a picture of about 48 x 48 pixels left of the text.
  EXPECT_GT(drawn, 150) << "no icon to be seen";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BoxIcons,
    testing::Values(IconCase{"Error", kBoxError, "dialog-error"},
                    IconCase{"Warning", kBoxWarning, "dialog-warning"},
                    IconCase{"Information", kBoxInformation, "dialog-information"},
                    IconCase{"YesNoWarning", kBoxYesNo | kBoxWarning, "dialog-warning"},
                    IconCase{"Question", kBoxYesNo, "dialog-question"},
                    IconCase{"Plain", kBoxOk, nullptr}),
    [](const testing::TestParamInfo<IconCase>& info) { return std::string(info.param.name); });

// The service window's buttons keep their 80 x 30 pixels side by side.
TEST_F(OnDisplay, ServiceButtonsKeepTheirPlacesWithoutOverlapping) {
  OwnedWidget window(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* area = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window.get()), area);
  std::vector<GtkWidget*> buttons;
  for (const auto& [text, x] : ServiceButtonPlaces()) {
    buttons.push_back(PlaceServiceButton(area, text, x));
  }
  ASSERT_EQ(buttons.size(), 3u);
  gtk_widget_show_all(window.get());
  Settle(window.get());
  const int expectedX[] = {5, 90, 175};
  GtkAllocation previous{};
  for (size_t i = 0; i < buttons.size(); ++i) {
    GtkAllocation at{};
    gtk_widget_get_allocation(buttons[i], &at);
    EXPECT_EQ(at.x, expectedX[i]);
    EXPECT_EQ(at.y, kServiceButtonTop);
    EXPECT_EQ(at.width, kServiceButtonWidth) << ServiceButtonPlaces()[i].first;
    EXPECT_EQ(at.height, kServiceButtonHeight) << ServiceButtonPlaces()[i].first;
    if (i > 0) {
      EXPECT_LE(previous.x + previous.width, at.x);
    }
    previous = at;
  }
}

}  // namespace
