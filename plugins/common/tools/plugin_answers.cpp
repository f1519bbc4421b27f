// Writes the GetPluginInfo answers of a plug-in module as C++ string initialisers, one per info
// number from 0 to the last that has an answer, so that a module standing in for the plug-in
// answers as it does without loading it.
//   vistelle-plugin-answers MODULE OUTPUT
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "spi_interface.h"

namespace {

// More than any plug-in answers: patterns are asked as info numbers 2, 4, 6, ...
constexpr int32_t kInfoNumbers = 1024;
constexpr size_t kLongestAnswer = size_t{1} << 20;

std::string answer(SpiGetPluginInfoFn info, int32_t number) {
  std::vector<char> buffer(4096);
  for (;;) {
    const int32_t written = info(number, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (written <= 0) return {};
    // A full buffer may have cut the answer.
    if (static_cast<size_t>(written) + 1 < buffer.size() || buffer.size() >= kLongestAnswer) {
      return std::string(buffer.data(), static_cast<size_t>(written));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Octal escapes for everything but printable ASCII, so that the literal keeps every byte.
std::string literal(const std::string& text) {
  std::string out = "std::string(\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\", " + std::to_string(text.size()) + "),\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE OUTPUT\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "%s: %s\n", argv[0], dlerror());
    return 1;
  }
  const auto info = reinterpret_cast<SpiGetPluginInfoFn>(dlsym(module, "GetPluginInfo"));
  if (!info) {
    std::fprintf(stderr, "%s: %s has no GetPluginInfo\n", argv[0], argv[1]);
    return 1;
  }
  std::vector<std::string> answers;
  for (int32_t number = 0; number < kInfoNumbers; ++number) answers.push_back(answer(info, number));
  while (!answers.empty() && answers.back().empty()) answers.pop_back();
  dlclose(module);

  const std::string staged = std::string(argv[2]) + ".new";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << "// Written by vistelle-plugin-answers from " << argv[1] << "\n";
    for (const std::string& text : answers) out << literal(text);
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], staged.c_str());
      return 1;
    }
  }
  if (std::rename(staged.c_str(), argv[2]) != 0) {
    std::perror(argv[0]);
    return 1;
  }
  return 0;
}
