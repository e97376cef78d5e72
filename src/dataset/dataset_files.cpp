// Image extensions, folder listings, names files and decoding images into
// samples, shared by the dataset readers.

#include "dataset_files.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <new>

#include "core/errors.h"
#include "core/image_file.h"
#include "core/regular_file.h"
#include "core/text_lines.h"
#include "dataset/dataset.h"

namespace vintrel {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

fs::path listed_path(const std::string& dir) { return dir.empty() ? fs::path(".") : fs::path(dir); }

// Calls visit(name, entry) for every non-hidden entry of `dir`.
template <typename Visit>
void for_each_visible_entry(const std::string& dir, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(listed_path(dir), ec);
  const fs::directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!hidden(name)) visit(name, *it);
  }
  if (ec) throw vintrel::file_missing_error(vintrel::printable(dir) + ": cannot be listed: " + ec.message());
}

// Puts `pixels`, the image at `path`, into `sample` as decode_image_into
// says.
void fill_sample(data_class& sample, cv::Mat pixels, std::string path, LABEL_TYPE label_type) {
  sample.set_data_type(true);
  sample.set_image_name(path);
  sample.set_src_image(pixels);
  sample.set_image(pixels);
  sample.set_label_type(label_type);
  // Targets built for the image this sample held before belong to no other.
  sample.clear_heatmap();
}

}  // namespace

bool has_image_extension(const std::string& file_name) {
  // The endings of the formats the image guard lets the decoder read (PNG,
  // JPEG, BMP, WebP, TIFF, PBM/PGM/PPM, Sun raster): a listed file of any
  // other format would only be refused when loaded.
  static const std::array<const char*, 16> extensions = {"bmp", "dib", "jpeg", "jpg", "jpe", "png", "webp",
                                                          "pbm", "pgm", "ppm", "pxm", "pnm", "sr", "ras",
                                                          "tiff", "tif"};
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = ascii_lower(file_name.substr(dot + 1));
  return std::any_of(extensions.begin(), extensions.end(),
                     [&extension](const char* known) { return extension == known; });
}

std::string with_trailing_slash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

void require_directory(const std::string& dir, const std::string& what) {
  std::error_code ec;
  const fs::file_status status = fs::status(listed_path(dir), ec);
  if (!fs::exists(status)) throw vintrel::file_missing_error(what + " " + vintrel::printable(dir) + ": no such directory");
  if (!fs::is_directory(status)) throw vintrel::file_missing_error(what + " " + vintrel::printable(dir) + ": not a directory");
}

std::vector<std::string> image_files_in(const std::string& dir) {
  std::vector<std::string> names;
  for_each_visible_entry(dir, [&names](const std::string& name, const fs::directory_entry& entry) {
    // A FIFO or a directory named like an image is no image.
    if (has_image_extension(name) && kind_of_file(entry.path().string()) == file_kind::regular) {
      names.push_back(name);
    }
  });
  // std::string compares as unsigned bytes: the byte order of the names.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> subfolders_of(const std::string& dir) {
  std::vector<std::string> names;
  for_each_visible_entry(dir, [&names](const std::string& name, const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_directory(ec)) names.push_back(name);
  });
  std::sort(names.begin(), names.end());
  return names;
}

std::string outside_folder_problem(const std::string& what, const std::string& name, const std::string& folder) {
  std::string why;
  if (!name.empty() && name.front() == '/') why = "the name is absolute";
  for (std::size_t start = 0; why.empty() && start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) why = "the name has a \"..\" component";
    start = end + 1;
  }
  if (why.empty()) return "";
  return what + " \"" + vintrel::printable(name) + "\": " + why + ", refused: it could name a file outside " +
         (folder.empty() ? std::string("the current directory") : vintrel::printable(folder));
}

std::vector<std::string> read_names_file(const std::string& path, const std::string& what) {
  std::vector<std::string> lines;
  const lines_outcome outcome = read_text_lines(path, lines);
  if (outcome == lines_outcome::read) return lines;
  // Indexed by lines_outcome, in its order.
  static const char* const problems[] = {"", "no such file", "not a regular file", "cannot be opened",
                                         "cannot be read"};
  throw vintrel::file_missing_error(what + " " + vintrel::printable(path) + ": " +
                                    problems[static_cast<int>(outcome)]);
}

std::string fingerprint_of(const std::string& format, const std::vector<std::string>& names) {
  return format + ":" + std::to_string(names.size()) + ":" + digest_of_names(names);
}

image_frame decode_image_into(data_class& sample, const image_input& image, LABEL_TYPE label_type,
                              const image_decoder& decoder) {
  decoded_image decoded;
  try {
    decoded = decoder.decode(image);
  } catch (const vintrel::data_error&) {
    // The sample keeps nothing of the image it held before.
    fill_sample(sample, cv::Mat(), image.name, label_type);
    throw;
  }
  fill_sample(sample, decoded.pixels, image.name, label_type);
  return decoded.frame;
}

std::optional<image_frame> decode_collecting(data_class& sample, const image_input& image, LABEL_TYPE label_type,
                                             std::vector<std::string>& image_problems, const image_decoder& decoder) {
  image_frame frame;
  std::string problem =
      vintrel::problem_of([&] { frame = decode_image_into(sample, image, label_type, decoder); }, image.name);
  if (problem.empty()) return frame;
  image_problems.push_back(std::move(problem));
  return std::nullopt;
}

}  // namespace vintrel
