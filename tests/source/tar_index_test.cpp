// Tar archives indexed through a byte source: the header formats archivers
// write, hostile and truncated archives refused naming the archive and the
// offset, and DALI's index files.

#include "source/tar_index.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "source/tar_format.h"
#include "support/fixtures.h"

namespace {

using vintrel::tar_member;

// A header block as an archiver might write it: `name` in the name field,
// `size` written into the size field as given (octal text or raw bytes),
// type `type`, POSIX magic unless `gnu`; the checksum computed unless
// `checksum` is given.
struct header_fields {
  std::string name;
  std::string size = "00000000000";
  char type = '0';
  std::string prefix = "";
  bool gnu = false;
  std::string checksum = "";
};

std::string checksum_of(const std::string& block) {
  unsigned sum = 0;
  for (std::size_t k = 0; k < 512; ++k) sum += (k >= 148 && k < 156) ? ' ' : static_cast<unsigned char>(block[k]);
  char text[16];
  std::snprintf(text, sizeof text, "%06o", sum);
  return std::string(text, 6) + std::string(1, '\0') + " ";
}

std::string header_block(const header_fields& s) {
  std::string block(512, '\0');
  block.replace(0, s.name.size(), s.name);
  block.replace(100, 8, "0000644", 8);
  block.replace(124, s.size.size(), s.size);
  block[156] = s.type;
  block.replace(257, 8, s.gnu ? std::string("ustar  \0", 8) : std::string("ustar\0" "00", 8));
  block.replace(345, s.prefix.size(), s.prefix);
  block.replace(148, 8, s.checksum.empty() ? checksum_of(block) : s.checksum);
  return block;
}

std::string octal(std::uint64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%011llo", static_cast<unsigned long long>(value));
  return text;
}

// A member: its header (as `fields` says, the size from `data` unless the
// fields give one) and its data padded to whole blocks.
std::string member(header_fields fields, const std::string& data) {
  if (fields.size == "00000000000") fields.size = octal(data.size());
  return header_block(fields) + data + std::string(vintrel::tar::padded(data.size()) - data.size(), '\0');
}

std::string file(const std::string& name, const std::string& data) { return member({name}, data); }

std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::vector<tar_member> scan(const std::string& bytes) {
  fixtures::temp_dir dir;
  const std::string path = dir.file("shard.tar");
  fixtures::write_text(path, bytes);
  return vintrel::scan_tar(*vintrel::open_byte_source(path));
}

void expect_members(const std::vector<tar_member>& got, const std::vector<tar_member>& expected,
                    const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].name, expected[k].name) << what << " member " << k;
    EXPECT_EQ(got[k].offset, expected[k].offset) << what << " member " << k;
    EXPECT_EQ(got[k].size, expected[k].size) << what << " member " << k;
  }
}

const std::string end = vintrel::tar::end_of_archive();

TEST(TarIndex, ReadsTheHeaderFormatsArchiversWrite) {
  const std::string long_name = std::string(150, 'd') + "/sample.jpg";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<tar_member> expected;
  } cases[] = {
      {"ustar files", file("a.jpg", "12345") + file("a.cls", "7") + end,
       {{"a.jpg", 512, 5}, {"a.cls", 1536, 1}}},
      {"our own headers", vintrel::tar::file_header("k.png", 3) + "png" + std::string(509, '\0') + end,
       {{"k.png", 512, 3}}},
      {"ustar prefix", member({"x.jpg", "00000000000", '0', "some/dir"}, "ab") + end, {{"some/dir/x.jpg", 512, 2}}},
      {"GNU magic has no prefix", member({"x.jpg", "00000000000", '0', "not/a/prefix", true}, "ab") + end,
       {{"x.jpg", 512, 2}}},
      {"GNU long name", member({"././@LongLink", "00000000000", 'L', "", true}, long_name + std::string(1, '\0')) +
                            member({"truncated-name", "00000000000", '0', "", true}, "xyz") + end,
       {{long_name, 1024 + 512, 3}}},
      {"pax path and size", member({"PaxHeaders/x", "00000000000", 'x'}, pax_record("path", "ünïcode/k.jpg") +
                                                                           pax_record("size", "4") +
                                                                           pax_record("mtime", "1.5")) +
                                member({"k.jpg", octal(999)}, "abcd") + end,
       {{"ünïcode/k.jpg", 1536, 4}}},
      {"folders, links and globals left out",
       member({"dir/", "00000000000", '5'}, "") + member({"link", "00000000000", '2'}, "") +
           member({"glob", "00000000000", 'g'}, pax_record("comment", "x")) + file("dir/a.jpg", "1") + end,
       {{"dir/a.jpg", 512 * 5, 1}}},
      {"base-256 size", member({"b.jpg", std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12)}, "12345") + end,
       {{"b.jpg", 512, 5}}},
      {"a pax header applies to the next member only",
       member({"p", "00000000000", 'x'}, pax_record("path", "first.jpg")) + file("a.jpg", "1") + file("b.jpg", "2") + end,
       {{"first.jpg", 1536, 1}, {"b.jpg", 2560, 1}}},
      {"only an end", end, {}},
      {"one end block", file("a.jpg", "1") + end.substr(512), {{"a.jpg", 512, 1}}},
      {"what follows the end is not read", file("a.jpg", "1") + end + "garbage garbage", {{"a.jpg", 512, 1}}},
  };
  for (const auto& c : cases) expect_members(scan(c.bytes), c.expected, c.what);
}

TEST(TarIndex, HostileOrTruncatedArchivesAreRefusedNamingTheArchiveAndTheOffset) {
  std::string bad_checksum = file("a.jpg", "1");
  bad_checksum[0] = 'b';
  const std::string good = file("a.jpg", "123");  // 1024 bytes
  const struct {
    const char* what;
    std::string bytes;
    std::string words;
  } cases[] = {
      {"checksum", bad_checksum + end, "malformed tar header: checksum"},
      {"negative base-256 size", good + member({"n.jpg", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12)}, "") + end,
       "size is negative at offset 1024"},
      {"size past 2^63", member({"n.jpg", std::string("\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)}, "") + end,
       "size is past 2^63 at offset 0"},
      {"octal size with a letter", member({"n.jpg", "0000000012x"}, "") + end, "size field is malformed"},
      {"negative octal size", member({"n.jpg", "-0000000001"}, "") + end, "size is negative"},
      {"size beyond the archive", good + member({"big.jpg", octal(1u << 30)}, "") + end,
       "truncated tar: member \"big.jpg\" declares 1073741824 bytes of data, 1024 remain at offset 1024"},
      {"header cut short", good + std::string(200, 'x'), "truncated tar: the header is cut short (200 of 512 bytes) at offset 1024"},
      {"data cut short", good + header_block({"c.jpg", octal(600)}) + std::string(100, 'x'),
       "truncated tar: member \"c.jpg\" declares 600 bytes of data, 100 remain at offset 1024"},
      {"long name past its bound", member({"L", octal(70000), 'L', "", true}, std::string(70000, 'n')) + end,
       "GNU long name of 70000 bytes is more than the bound of 65536 at offset 0"},
      {"pax length past the data", member({"p", "00000000000", 'x'}, "99 path=x\n") + end,
       "malformed pax header: pax record at byte 0 has a malformed length at offset 0"},
      {"pax length of zero", member({"p", "00000000000", 'x'}, "0 path=x\n") + end, "has a malformed length"},
      {"pax record without a line feed", member({"p", "00000000000", 'x'}, "10 path=xy") + end,
       "is not \"<key>=<value>\" and a line feed"},
      {"pax size that is no number", member({"p", "00000000000", 'x'}, pax_record("size", "-5")) + end,
       "pax size \"-5\" is no decimal number below 2^63"},
      {"pax size past the archive", member({"p", "00000000000", 'x'}, pax_record("size", "99999999")) +
                                        file("a.jpg", "1") + end,
       "declares 99999999 bytes of data"},
      {"no end blocks", good, "truncated tar: it ends without an end-of-archive block at offset 1024"},
      {"empty object", "", "it ends without an end-of-archive block at offset 0"},
      {"padding cut short", good.substr(0, 600), "ends without an end-of-archive block at offset 600"},
      {"gzip stream", std::string("\x1f\x8b\x08\x00", 4) + std::string(600, 'z'), "compressed shards (.tar.gz) are not read yet"},
  };
  for (const auto& c : cases) {
    try {
      scan(c.bytes);
      ADD_FAILURE() << c.what << ": indexed";
    } catch (const vintrel::data_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("shard.tar: "), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find(c.words), std::string::npos) << c.what << ": " << message;
    }
  }
}

TEST(TarIndex, ReadsDaliIndexFiles) {
  expect_members(vintrel::read_dali_index("v1.2 2\njpg 512 10 a.jpg cls 1536 1 a.cls\njpg 2560 4 b.jpg\n", "s.idx", 4096),
                 {{"a.jpg", 512, 10}, {"a.cls", 1536, 1}, {"b.jpg", 2560, 4}}, "v1.2");
  expect_members(vintrel::read_dali_index("v1.1 2\njpg 512 10 cls 1536 1\n\njpg 2560 4\n", "s.idx", 4096),
                 {{"0.jpg", 512, 10}, {"0.cls", 1536, 1}, {"1.jpg", 2560, 4}}, "v1.1");
  const struct {
    const char* what;
    std::string text;
    std::string words;
  } cases[] = {
      {"version", "v2.0 1\njpg 512 1 a.jpg\n", "line 1: not a DALI index of version v1.1 or v1.2"},
      {"count", "v1.2 x\n", "line 1: the sample count \"x\" is no number"},
      {"fewer samples", "v1.2 3\njpg 512 1 a.jpg\n", "line 1: says 3 samples, 1 follow"},
      {"words", "v1.2 1\njpg 512 1\n", "line 2: not a list of"},
      {"number", "v1.2 1\njpg 5x2 1 a.jpg\n", "line 2: an offset or size is no number"},
      {"past the archive", "v1.2 1\njpg 512 4000 a.jpg\n", "line 2: member at 512 of 4000 bytes is not a block-aligned range within the archive of 4096 bytes"},
      {"unaligned", "v1.2 1\njpg 513 1 a.jpg\n", "line 2: member at 513 of 1 bytes is not a block-aligned range"},
      {"huge number", "v1.2 1\njpg 99999999999999999999 1 a.jpg\n", "line 2: an offset or size is no number"},
  };
  for (const auto& c : cases) {
    try {
      vintrel::read_dali_index(c.text, "s.idx", 4096);
      ADD_FAILURE() << c.what << ": read";
    } catch (const vintrel::data_error& e) {
      EXPECT_NE(std::string(e.what()).find("s.idx: " + c.words), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // Written as read.
  const std::vector<std::vector<std::pair<std::string, tar_member>>> samples = {
      {{"jpg", {"a.jpg", 512, 10}}, {"cls", {"a.cls", 1536, 1}}}, {{"png", {"b.png", 2560, 4}}}};
  const std::string text = vintrel::dali_index_text(samples);
  EXPECT_EQ(text, "v1.2 2\njpg 512 10 a.jpg cls 1536 1 a.cls\npng 2560 4 b.png\n");
  expect_members(vintrel::read_dali_index(text, "s.idx", 4096), {{"a.jpg", 512, 10}, {"a.cls", 1536, 1}, {"b.png", 2560, 4}},
                 "written");
}

}  // namespace
