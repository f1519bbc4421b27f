// vistelle-reduce: reduces a 24-bit BMP file to an 8-bit BMP file of at most 256 colours.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "quantix.h"

namespace {

constexpr const char* kUsage =
    "Usage: vistelle-reduce SOURCE.bmp TARGET.bmp [--colors N] [--style adaptive|halftone|grey]\n"
    "                       [--quality 0|1|2]\n"
    "\n"
    "Reduces the 24-bit BMP picture SOURCE.bmp to an 8-bit palettised BMP picture TARGET.bmp,\n"
    "mapping every pixel to its nearest palette colour with error diffusion.\n"
    "\n"
    "  --colors N     palette size of the adaptive style, 1 to 256 (default 256); the halftone\n"
    "                 and grey styles always have 256 colours\n"
    "  --style S      adaptive  a palette built from the picture's own colours (default)\n"
    "                 halftone  a fixed 256-colour palette\n"
    "                 grey      256 grey levels, each pixel taking its luminance\n"
    "  --quality Q    how finely colours are told apart: 0 finest (default), 1, 2 coarsest\n"
    "  --help         shows this text\n"
    "\n"
    "Progress is shown on a terminal. TARGET.bmp is written under a temporary name and takes\n"
    "its place only when the reduction succeeds, so an existing TARGET.bmp is never left\n"
    "half written. The exit status is 0 on success, 1 when the source cannot be reduced or the\n"
    "reduction failed (its reason is printed) and 2 for a wrong command line.\n";

const char* ResultMeaning(int32_t result) {
  switch (result) {
    case QUANTIX_NOT_24BIT: return "the source picture does not have 24 bits per pixel";
    case QUANTIX_OUT_OF_MEMORY: return "out of memory (or the picture is too large)";
    case QUANTIX_READ_FAILED: return "the source header or a source line could not be read";
    case QUANTIX_WRITE_FAILED: return "the target header or a target line could not be written";
    case QUANTIX_INVALID_ARGUMENT:
      return "invalid argument: the source or target file could not be opened, or they are the same file";
    case QUANTIX_CANCELLED: return "cancelled";
    default: return "unknown failure";
  }
}

// The caption texts of one phase: at its start, at its end, and while it runs.
struct PhaseTexts {
  const char* start;
  const char* end;
  const char* running;
};

std::optional<PhaseTexts> TextsOf(int32_t phase) {
  switch (phase) {
    case QUANTIX_PHASE_COUNTING:
      return PhaseTexts{"減色中 元画像カラーヒストグラム検出中", "減色中 元画像カラーヒストグラム作成中 -終了-",
                        "減色中 元画像カラーヒストグラム作成中"};
    case QUANTIX_PHASE_PALETTE:
      return PhaseTexts{"減色中 カラーパレットの選択中", "減色中 カラーパレットの選択中 -終了-",
                        "減色中 カラーパレットの選択中"};
    case QUANTIX_PHASE_MAPPING:
      return PhaseTexts{"減色中 画像のBitdata作成中", "減色中 画像のBitdata作成中 -終了-",
                        "減色中 画像のBitdata作成中"};
    case QUANTIX_PHASE_GREY:
      return PhaseTexts{"減色中 グレースケール画像作成中", "減色中 グレースケール画像作成中 -終了-",
                        "減色中 グレースケール画像作成中"};
    default: return std::nullopt;
  }
}

// Redraws the bar only when what it shows changes, so that a picture of many lines does not
// spend its time on the terminal.
class ProgressBar {
 public:
  void Show(int32_t phase, int32_t current, int32_t total) {
    const std::optional<PhaseTexts> texts = TextsOf(phase);
    if (!texts) return;
    const bool finished = current == total;
    // The palette phase reports 65535 while no split has succeeded yet.
    const int64_t shown = current < 0 || current > total ? 0 : current;
    const int percent = finished || total <= 0 ? 100 : static_cast<int>(shown * 100 / total);
    if (phase == phase_ && percent == percent_ && !finished) return;
    phase_ = phase;
    percent_ = percent;
    const char* text = finished ? texts->end : (current == 0 ? texts->start : texts->running);
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r\033[K%s [%.*s%*s] %3d%%%s", text, filled,
                 "##############################", kWidth - filled, "", percent, finished ? "\n" : "");
    std::fflush(stderr);
    open_ = !finished;
  }

  // Ends a bar left open by a reduction that stopped part-way.
  void Close() {
    if (open_) std::fputc('\n', stderr);
    open_ = false;
  }

 private:
  int32_t phase_ = -1;
  int percent_ = -1;
  bool open_ = false;
};

ProgressBar gBar;

int32_t WINAPI ShowProgress(int32_t phase, int32_t current, int32_t total) {
  gBar.Show(phase, current, total);
  return 1;
}

struct Options {
  const char* source = nullptr;
  const char* target = nullptr;
  uint32_t flags = 0;
};

// One option that takes a value: its name, the values it allows (for the error text) and the
// flag bits a value stands for.
struct ValueOption {
  std::string_view name;
  const char* allowed;
  std::optional<uint32_t> (*flag)(std::string_view value);
  uint32_t* field;
};

std::optional<uint32_t> ColorsFlag(std::string_view text) {
  uint32_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count < 1 || count > 256) {
    return std::nullopt;
  }
  return count & QUANTIX_COLORS_MASK;
}

std::optional<uint32_t> StyleFlag(std::string_view text) {
  if (text == "adaptive") return QUANTIX_STYLE_ADAPTIVE;
  if (text == "halftone") return QUANTIX_STYLE_HALFTONE;
  if (text == "grey" || text == "gray") return QUANTIX_STYLE_GREY;
  return std::nullopt;
}

std::optional<uint32_t> QualityFlag(std::string_view text) {
  if (text == "0") return QUANTIX_QUALITY_FINEST;
  if (text == "1") return QUANTIX_QUALITY_MEDIUM;
  if (text == "2") return QUANTIX_QUALITY_COARSE;
  return std::nullopt;
}

// Parses the command line; an error text naming the option and the value, or empty with
// `options` filled.
std::string Parse(int argc, char** argv, Options& options) {
  uint32_t colors = 0;
  uint32_t style = QUANTIX_STYLE_ADAPTIVE;
  uint32_t quality = QUANTIX_QUALITY_FINEST;
  const ValueOption value_options[] = {
      {"--colors", "a number from 1 to 256", ColorsFlag, &colors},
      {"--style", "adaptive|halftone|grey", StyleFlag, &style},
      {"--quality", "0|1|2", QualityFlag, &quality},
  };
  bool files_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (files_only || !arg.starts_with("-") || arg == "-") {
      if (!options.source) {
        options.source = argv[i];
      } else if (!options.target) {
        options.target = argv[i];
      } else {
        return "one source and one target only, not also \"" + std::string(arg) + "\"";
      }
      continue;
    }
    if (arg == "--") {
      files_only = true;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : value_options) {
      if (candidate.name == name) option = &candidate;
    }
    if (!option) return "unknown option \"" + std::string(arg) + "\"";
    if (equals == std::string_view::npos && i + 1 >= argc) {
      return std::string(name) + " needs a value: " + option->allowed;
    }
    const std::string_view value = equals == std::string_view::npos ? std::string_view(argv[++i]) : arg.substr(equals + 1);
    const std::optional<uint32_t> flag = option->flag(value);
    if (!flag) return std::string(name) + " takes " + option->allowed + ", not \"" + std::string(value) + "\"";
    *option->field = *flag;
  }
  if (!options.source) return "no source file given";
  if (!options.target) return "no target file given";
  options.flags = colors | style | quality;
  return {};
}

std::string Quoted(const char* path) { return "\"" + std::string(path) + "\""; }

std::string FolderOf(const char* path) {
  const std::string text(path);
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : text.substr(0, slash);
}

// What is wrong with the source, or empty: it must be a BMP file of 24 bits per pixel. The
// reduction would give one code for many of these causes; a user needs the cause.
std::string SourceProblem(const char* path) {
  struct stat found;
  if (stat(path, &found) != 0) {
    return Quoted(path) + (errno == ENOENT ? ": file not found" : ": " + std::string(std::strerror(errno)));
  }
  if (S_ISDIR(found.st_mode)) return Quoted(path) + ": is a folder, not a file";
  if (!S_ISREG(found.st_mode)) return Quoted(path) + ": not a regular file";
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return Quoted(path) + ": " + std::strerror(errno);
  unsigned char head[30] = {};
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (got < sizeof head || head[0] != 'B' || head[1] != 'M') return Quoted(path) + ": not a BMP file";
  const unsigned bits = head[28] | head[29] << 8;
  if (bits != 24) {
    return Quoted(path) + ": has " + std::to_string(bits) + " bits per pixel; only 24-bit BMP pictures are reduced";
  }
  return {};
}

std::string TargetProblem(const char* source, const char* target) {
  struct stat found;
  const std::string folder = FolderOf(target);
  if (stat(folder.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) {
    return Quoted(target) + ": the folder " + Quoted(folder.c_str()) + " does not exist";
  }
  if (stat(target, &found) != 0) return {};
  if (S_ISDIR(found.st_mode)) return Quoted(target) + ": is a folder, not a file";
  struct stat source_found;
  if (stat(source, &source_found) == 0 && source_found.st_dev == found.st_dev && source_found.st_ino == found.st_ino) {
    return Quoted(target) + ": is the source file itself; give another target";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options options;
  if (const std::string error = Parse(argc, argv, options); !error.empty()) {
    std::fprintf(stderr, "vistelle-reduce: %s\nTry 'vistelle-reduce --help'.\n", error.c_str());
    return 2;
  }
  std::string problem = SourceProblem(options.source);
  if (problem.empty()) problem = TargetProblem(options.source, options.target);
  if (!problem.empty()) {
    std::fprintf(stderr, "vistelle-reduce: %s\n", problem.c_str());
    return 1;
  }
  const QuantixProgress progress = isatty(STDERR_FILENO) ? ShowProgress : nullptr;
  const int32_t result = QuantixEx(options.source, options.target, options.flags, progress);
  if (result != QUANTIX_OK) {
    gBar.Close();
    std::fprintf(stderr, "vistelle-reduce: %s: %s (result %d)\n", options.target, ResultMeaning(result), result);
    return 1;
  }
  return 0;
}
