// vistelle-reduce: reduces a 24-bit BMP file to an 8-bit BMP file of at most 256 colours.
#include <unistd.h>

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
    "Progress is shown on a terminal. The exit status is 0 on success, 1 when the reduction\n"
    "failed (its reason is printed) and 2 for a wrong command line.\n";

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

std::optional<uint32_t> ColorsFlag(std::string_view text) {
  char* end = nullptr;
  const std::string copy(text);
  const long count = std::strtol(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0' || count < 1 || count > 256) return std::nullopt;
  return static_cast<uint32_t>(count) & QUANTIX_COLORS_MASK;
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

// Parses the command line; an error text, or nullptr with `options` filled.
const char* Parse(int argc, char** argv, Options& options) {
  uint32_t colors = 0;
  uint32_t style = QUANTIX_STYLE_ADAPTIVE;
  uint32_t quality = QUANTIX_QUALITY_FINEST;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--colors" || arg == "--style" || arg == "--quality") {
      if (i + 1 >= argc) return "an option needs a value";
      const std::string_view value = argv[++i];
      std::optional<uint32_t> flag = arg == "--colors" ? ColorsFlag(value)
                                     : arg == "--style" ? StyleFlag(value)
                                                        : QualityFlag(value);
      if (!flag) return "an option has a value it does not take";
      (arg == "--colors" ? colors : arg == "--style" ? style : quality) = *flag;
    } else if (arg.starts_with("--")) {
      return "unknown option";
    } else if (!options.source) {
      options.source = argv[i];
    } else if (!options.target) {
      options.target = argv[i];
    } else {
      return "too many file names";
    }
  }
  if (!options.target) return "a source and a target file are needed";
  options.flags = colors | style | quality;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options options;
  if (const char* error = Parse(argc, argv, options)) {
    std::fprintf(stderr, "vistelle-reduce: %s\n\n%s", error, kUsage);
    return 2;
  }
  const QuantixProgress progress = isatty(STDERR_FILENO) ? ShowProgress : nullptr;
  const int32_t result = QuantixEx(options.source, options.target, options.flags, progress);
  if (result != QUANTIX_OK) {
    gBar.Close();
    std::fprintf(stderr, "vistelle-reduce: %s (result %d)\n", ResultMeaning(result), result);
    return 1;
  }
  return 0;
}
