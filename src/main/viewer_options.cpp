#include "viewer_options.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#ifndef VINTREL_SOURCE_DIR
#define VINTREL_SOURCE_DIR "."
#endif

namespace fs = std::filesystem;

namespace {

int parse_delay(const std::string& text) {
  std::size_t used = 0;
  long value = 0;
  try {
    value = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || value < 1 || value > 3600000) {
    throw std::invalid_argument("--delay needs a whole number of milliseconds from 1 to 3600000, not '" +
                                text + "'");
  }
  return static_cast<int>(value);
}

bool holds_devkit(const fs::path& root) {
  std::error_code ec;
  return fs::is_directory(root / "VOCdevkit", ec);
}

// Single quotes for the shell: ' becomes '\''.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace

viewer_options parse_viewer_options(const std::vector<std::string>& args) {
  viewer_options options;
  bool have_root = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool takes_value = arg == "--delay" || arg == "--save";
    if (takes_value && i + 1 >= args.size()) {
      throw std::invalid_argument(arg + " needs a value");
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--delay") {
      options.delay_ms = parse_delay(args[++i]);
    } else if (arg == "--save") {
      options.save_dir = args[++i];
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
         "  ROOT        dataset root holding VOCdevkit/ (default: the built-in sample dataset,\n"
         "              data/sample/ of the working directory or of the source tree)\n"
         "  --delay MS  show each batch for MS milliseconds instead of waiting for a key\n"
         "  --save DIR  also write every shown image to DIR/batch_NNNN.png;\n"
         "              without a display the images are only saved\n"
         "Keys in the window: any key shows the next batch, q or Esc quits.";
}

std::string with_trailing_slash(std::string root) {
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

std::string builtin_dataset_root() {
  const fs::path local = "data/sample";
  if (holds_devkit(local)) return with_trailing_slash(local.string());

  const fs::path source = VINTREL_SOURCE_DIR;
  const fs::path root = source / "data" / "sample";
  if (holds_devkit(root)) return with_trailing_slash(root.string());

  const fs::path generator = source / "tools" / "make_sample_data.py";
  std::error_code ec;
  if (!fs::is_regular_file(generator, ec)) {
    throw std::runtime_error("no sample dataset in " + root.string() + " and no generator at " +
                             generator.string() + "; give a dataset root");
  }
  std::cout << "vintrel-viewer: creating the sample dataset in " << root.string() << std::endl;
  const std::string command = "python3 " + shell_quote(generator.string()) + " --root " +
                              shell_quote(root.string());
  if (std::system(command.c_str()) != 0 || !holds_devkit(root)) {
    throw std::runtime_error("could not create the sample dataset with: " + command);
  }
  return with_trailing_slash(root.string());
}
