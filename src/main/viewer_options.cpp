/*
 * Parses the viewer's command line into viewer_options and supplies the texts printed around it.
 * Arguments are read left to right in one pass: an option that takes a value consumes the next
 * argument, and a word not starting with '-' (or a lone '-') is the dataset root, of which only
 * one is allowed. sample_dataset_root only looks for the folder, and the caller prints
 * missing_sample_advice when it finds nothing.
 */
#include "viewer_options.h"

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// stol skips leading white space and takes a sign, so `used` must reach the end of the text:
// "250ms" stops after 3 of 5 characters and is refused. A throw from stol (no digits, or beyond
// long) sets used to 0, which is refused the same way.
int parse_delay(const std::string& text) {
  std::size_t used = 0;
  long value = 0;
  try {
    value = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The upper bound of 3600000 ms also keeps the int cast below exact.
  if (used != text.size() || text.empty() || value < 1 || value > 3600000) {
    throw std::invalid_argument("--delay needs a whole number of milliseconds from 1 to 3600000, not '" +
                                text + "'");
  }
  return static_cast<int>(value);
}

}  // namespace

viewer_options parse_viewer_options(const std::vector<std::string>& args) {
  viewer_options options;
  bool have_root = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool takes_value = arg == "--delay" || arg == "--save";
    // Checked before the branches, so args[++i] below always has an element: "--save" as the last
    // argument gives "--save needs a value".
    if (takes_value && i + 1 >= args.size()) {
      throw std::invalid_argument(arg + " needs a value");
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--delay") {
      options.delay_ms = parse_delay(args[++i]);
    } else if (arg == "--save") {
      options.save_dir = args[++i];
      // An explicitly empty value is refused because an empty save_dir means that nothing is
      // saved.
      if (options.save_dir.empty()) throw std::invalid_argument("--save needs a folder");
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw std::invalid_argument("unknown option '" + arg + "'");
    } else if (have_root) {
      throw std::invalid_argument("only one dataset root may be given, got '" + options.root +
                                  "' and '" + arg + "'");
    } else {
      options.root = arg;
      have_root = true;
    }
  }
  return options;
}

std::string viewer_usage() {
  return "usage: vintrel-viewer [ROOT] [--delay MS] [--save DIR]\n"
         "  ROOT        dataset root holding VOCdevkit/ (default: the built-in sample dataset\n"
         "              in data/sample/ of the working directory)\n"
         "  --delay MS  show each batch for MS milliseconds instead of waiting for a key\n"
         "  --save DIR  also write every shown image to DIR/batch_NNNN.png;\n"
         "              without a display the images are only saved\n"
         "Keys in the window: any key shows the next batch, q or Esc quits.";
}

std::optional<std::string> sample_dataset_root() {
  const fs::path root = "data/sample";
  std::error_code ec;
  // The error_code overload turns an unreadable path into false instead of an exception, so any
  // failure counts as no sample dataset.
  if (fs::is_directory(root / "VOCdevkit", ec)) return root.string();
  return std::nullopt;
}

std::string missing_sample_advice() {
  return "vintrel-viewer: no dataset root given, and the working directory holds no sample dataset\n"
         "(data/sample/VOCdevkit/). Make it in a vintrel checkout and run the viewer there:\n"
         "  python3 tools/make_sample_data.py      # writes data/sample/\n"
         "  vintrel-viewer\n"
         "or give the root of a VOC dataset (the folder holding VOCdevkit/):\n"
         "  vintrel-viewer ROOT";
}
