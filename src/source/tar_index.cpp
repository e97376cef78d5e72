// Indexing tar archives: their headers in one pass, or DALI's index file.

#include "source/tar_index.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string_view>

#include "core/errors.h"
#include "source/fetch_clock.h"
#include "source/tar_format.h"

namespace vintrel {

namespace {

// Bytes read at a time while walking the headers: a header and the small
// members (labels) that usually sit between two images come in one read,
// and a large member's data is passed over unread.
constexpr std::size_t window_bytes = 16 * 1024;

// Reads an object's bytes through windows of window_bytes.
class window_reader {
 public:
  // Holds a reference, so the source must outlive the reader.
  explicit window_reader(const byte_source& source) : source_(source) {}

  // The `length` bytes at `offset`, which lie within the object.
  std::string_view bytes(std::uint64_t offset, std::size_t length) {
    // Refetches only when the asked range is not wholly inside the current window; otherwise the
    // bytes are served from the buffer.
    if (offset < start_ || offset + length > start_ + window_.size()) {
      const std::uint64_t left = source_.size() - offset;
      // Fetches at least window_bytes but never past the object's end: at offset 10,000 of a
      // 20,000-byte object, a 512-byte request reads 10,000 bytes.
      const std::uint64_t wanted = std::min<std::uint64_t>(left, std::max(length, window_bytes));
      // When it goes out of scope after the read, the charge adds this read's bytes and time to
      // the thread's tally.
      const fetch_charge charge(wanted);
      source_.read(offset, static_cast<std::size_t>(wanted), window_);
      start_ = offset;
    }
    // The view points into window_, so the next call that refetches invalidates it.
    return std::string_view(window_).substr(static_cast<std::size_t>(offset - start_), length);
  }

 private:
  const byte_source& source_;
  std::uint64_t start_ = 0;
  std::string window_;
};

// Every scan error names the source URL and the byte offset of the header at fault.
[[noreturn]] void fail(const byte_source& source, const std::string& problem, std::uint64_t offset) {
  throw data_error(printable(source.url()) + ": " + problem + " at offset " + std::to_string(offset));
}

// What the meta members before a file say of it (GNU long name, pax).
struct pending_names {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// The data of a long-name or pax member, bounded by `bound`.
std::string meta_data(window_reader& reader, const byte_source& source, const tar::header& h, std::uint64_t data,
                      std::uint64_t bound, std::uint64_t offset) {
  // Meta data is held whole in memory, so its size is capped before it is read in one request.
  if (h.size > bound) {
    fail(source, std::string(h.kind == tar::member_kind::pax ? "pax header" : "GNU long name") + " of " +
                     std::to_string(h.size) + " bytes is more than the bound of " + std::to_string(bound),
         offset);
  }
  return std::string(reader.bytes(data, static_cast<std::size_t>(h.size)));
}

// Checks the first two bytes against the gzip magic, so a compressed archive fails with a clear
// message rather than a checksum error. Objects under two bytes go on to the scan, which reports
// them truncated.
void refuse_compressed(window_reader& reader, const byte_source& source) {
  if (source.size() < 2) return;
  const std::string_view magic = reader.bytes(0, 2);
  if (magic[0] == '\x1f' && magic[1] == '\x8b') {
    throw data_error(printable(source.url()) +
                     ": a gzip stream: compressed shards (.tar.gz) are not read yet; gunzip it into a .tar");
  }
}

}  // namespace

// Walks the headers block by block and collects file members with their data offset and size.
// Long-name and pax members set a path or size for the next header, and the data of every member
// is passed over.
std::vector<tar_member> scan_tar(const byte_source& source) {
  window_reader reader(source);
  refuse_compressed(reader, source);
  const std::uint64_t end = source.size();
  std::vector<tar_member> members;
  pending_names pending;
  std::uint64_t offset = 0;
  for (;;) {
    // Every archiver ends an archive with zero blocks: an object that ends
    // without one, or inside a member's padding, was cut short.
    if (offset >= end) {
      fail(source, "truncated tar: it ends without an end-of-archive block", end);
    }
    if (end - offset < tar::block_bytes) {
      fail(source, "truncated tar: the header is cut short (" + std::to_string(end - offset) + " of 512 bytes)",
           offset);
    }
    const auto* block = reinterpret_cast<const unsigned char*>(reader.bytes(offset, tar::block_bytes).data());
    // A single zero block ends the scan; the second block of the end-of-archive pair is not
    // checked.
    if (tar::is_zero_block(block)) break;
    tar::header h;
    const std::string problem = tar::read_header(block, h);
    if (!problem.empty()) fail(source, "malformed tar header: " + problem, offset);
    // A pending pax size replaces the header's size for file and skipped members, so the next
    // offset follows the real data length.
    if (pending.size && (h.kind == tar::member_kind::file || h.kind == tar::member_kind::skipped)) h.size = *pending.size;
    const std::uint64_t data = offset + tar::block_bytes;
    // Links, directories and device members have no data, whatever their size field says.
    const std::uint64_t size = h.kind == tar::member_kind::no_data ? 0 : h.size;
    // Compared as size > end - data, so no sum can overflow.
    if (size > end - data) {
      fail(source, "truncated tar: member \"" + printable(pending.path.value_or(h.name)) + "\" declares " +
                       std::to_string(size) + " bytes of data, " + std::to_string(end - data) + " remain",
           offset);
    }
    switch (h.kind) {
      case tar::member_kind::long_name: {
        std::string name = meta_data(reader, source, h, data, tar::max_long_name_bytes, offset);
        // A GNU long name is NUL-terminated inside its data, so the text is cut at the first NUL.
        name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
        pending.path = std::move(name);
        break;
      }
      case tar::member_kind::pax: {
        const std::string records = meta_data(reader, source, h, data, tar::max_pax_bytes, offset);
        const std::string pax_problem = tar::read_pax_records(records, pending.path, pending.size);
        if (!pax_problem.empty()) fail(source, "malformed pax header: " + pax_problem, offset);
        break;
      }
      case tar::member_kind::file:
        // A pending long name or pax path replaces the header's 100-byte name, and clearing
        // pending afterwards limits it to this one member.
        members.push_back({pending.path.value_or(h.name), data, size});
        pending = {};
        break;
      default:
        // Every other member also clears pending names, so they never carry over to a later file.
        pending = {};
        break;
    }
    // A header at 0 with 700 bytes of data puts the next header at 512 + 1024 = 1536.
    offset = data + tar::padded(size);
  }
  return members;
}

namespace {

[[noreturn]] void index_fail(const std::string& url, std::size_t line, const std::string& problem) {
  throw data_error(printable(url) + ": line " + std::to_string(line) + ": " + problem);
}

// At most 19 digits, so stoull cannot overflow.
std::optional<std::uint64_t> index_number(const std::string& word) {
  if (word.empty() || word.size() > 19 || word.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(word);
}

}  // namespace

// The first line holds the version and the sample count; each later line is one sample. Members
// take three words in v1.1, named "<sample>.<extension>", and four in v1.2, which adds the name.
std::vector<tar_member> read_dali_index(const std::string& text, const std::string& index_url,
                                        std::uint64_t archive_bytes) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  std::string version, count_word;
  first >> version >> count_word;
  if (version != "v1.1" && version != "v1.2") {
    index_fail(index_url, 1, "not a DALI index of version v1.1 or v1.2 (it begins \"" +
                                 printable(line.substr(0, 40)) + "\")");
  }
  const std::optional<std::uint64_t> count = index_number(count_word);
  if (!count) index_fail(index_url, 1, "the sample count \"" + printable(count_word) + "\" is no number");
  const std::size_t words_a_member = version == "v1.1" ? 3 : 4;
  std::vector<tar_member> members;
  std::uint64_t samples = 0;
  std::size_t number = 1;
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    // Blank lines are not counted as samples, but they still advance the line number used in
    // messages.
    if (fields.empty()) continue;
    if (fields.size() % words_a_member != 0) {
      index_fail(index_url, number, "not a list of \"<extension> <offset> <size>" +
                                        std::string(words_a_member == 4 ? " <name>" : "") + "\"");
    }
    for (std::size_t k = 0; k < fields.size(); k += words_a_member) {
      const std::optional<std::uint64_t> offset = index_number(fields[k + 1]), size = index_number(fields[k + 2]);
      if (!offset || !size) index_fail(index_url, number, "an offset or size is no number");
      // Each offset must be block-aligned and each range must lie inside the archive; written as
      // size > archive_bytes - offset so the check cannot overflow.
      if (*offset % tar::block_bytes != 0 || *offset > archive_bytes || *size > archive_bytes - *offset) {
        index_fail(index_url, number, "member at " + fields[k + 1] + " of " + fields[k + 2] +
                                          " bytes is not a block-aligned range within the archive of " +
                                          std::to_string(archive_bytes) + " bytes");
      }
      const std::string name =
          words_a_member == 4 ? fields[k + 3] : std::to_string(samples) + "." + fields[k];
      members.push_back({name, *offset, *size});
    }
    ++samples;
  }
  if (samples != *count) {
    index_fail(index_url, 1, "says " + std::to_string(*count) + " samples, " + std::to_string(samples) + " follow");
  }
  return members;
}

// Writes the v1.2 form that read_dali_index accepts: a header with the sample count, then one line
// per sample giving each member's extension, offset, size and name.
std::string dali_index_text(const std::vector<std::vector<std::pair<std::string, tar_member>>>& samples) {
  std::string text = "v1.2 " + std::to_string(samples.size()) + "\n";
  for (const auto& sample : samples) {
    std::string line;
    for (const auto& [extension, member] : sample) {
      line += (line.empty() ? "" : " ") + extension + " " + std::to_string(member.offset) + " " +
              std::to_string(member.size) + " " + member.name;
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace vintrel
