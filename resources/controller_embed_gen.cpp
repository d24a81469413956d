// Build-time tool: turns files into a C++ source that carries their bytes, each behind a
// function of namespace resources returning a byte span.
// Usage: controller_embed_gen <output.cpp> <header> (<FunctionName> <file>)...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    std::fprintf(stderr, "usage: %s <output.cpp> <header> (<FunctionName> <file>)...\n", argv[0]);
    return 2;
  }
  std::string source =
      "// Generated at build time by controller_embed_gen. Do not edit.\n#include \"";
  source += argv[2];
  source += "\"\n\nnamespace resources {\n";
  for (int i = 3; i < argc; i += 2) {
    const std::string function = argv[i];
    std::ifstream in(argv[i + 1], std::ios::binary);
    std::vector<unsigned char> bytes;
    if (in) {
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes.empty()) {
      std::fprintf(stderr, "%s: cannot read %s or it is empty\n", argv[0], argv[i + 1]);
      return 1;
    }
    source += "namespace {\nalignas(16) const std::uint8_t k" + function + "[] = {";
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      if (b % 24 == 0) source += "\n   ";
      source += ' ' + std::to_string(bytes[b]) + ',';
    }
    source += "\n};\n}  // namespace\n\nstd::span<const std::uint8_t> " + function +
              "() { return {k" + function + ", sizeof k" + function + "}; }\n\n";
  }
  source += "}  // namespace resources\n";

  const std::string temp = std::string(argv[1]) + ".tmp";
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) {
    std::perror(temp.c_str());
    return 1;
  }
  const bool written = std::fwrite(source.data(), 1, source.size(), out) == source.size();
  if (std::fclose(out) != 0 || !written || std::rename(temp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    std::remove(temp.c_str());
    return 1;
  }
  return 0;
}
