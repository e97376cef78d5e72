#pragma once

// Where the files of a tar archive lie: one sequential pass over its
// headers, or an index file written beside it (DALI's text .idx), so that a
// member can then be read by its range alone.

#include <cstdint>
#include <string>
#include <vector>

#include "source/byte_source.h"

namespace vintrel {

// One regular file of an archive.
struct tar_member {
  std::string name;         // its path in the archive (a GNU long name or a pax path when given)
  std::uint64_t offset = 0;  // of its data, from the archive's start
  std::uint64_t size = 0;    // of its data, in bytes
};

// The regular files of the tar archive `source`, in archive order, from
// its headers: POSIX ustar (a prefix joined to the name), GNU long names,
// pax "path" and "size"; links, folders, devices and the other kinds are
// left out. The archive ends at its first zero block (what follows is not
// read). Reads the headers only, in windows
// of a few kilobytes (with the small members between them), never the
// larger data.
//
// Throws data_error "<url>: <problem> at offset <n>" for a header whose
// checksum or numbers are wrong, a long name or pax header beyond its bound
// or malformed, and for an archive cut short: a header, or a member's data
// or padding, that runs past the object's end, or no end-of-archive block
// ("truncated tar: ..."). A gzip stream
// (.tar.gz) is data_error too: compressed shards are not read.
std::vector<tar_member> scan_tar(const byte_source& source);

// The members listed by DALI's text index (as its wds2idx writes it): a
// first line "v1.1 <samples>" or "v1.2 <samples>", then one line a sample,
// each member of it as "<extension> <offset> <size>" (v1.1) or
// "<extension> <offset> <size> <name>" (v1.2), offsets of the data. A v1.1
// member is named "<sample number>.<extension>", so the members of a line
// stay one sample. Throws data_error "<index url>: line <n>: <problem>"
// for another version, a line that is not such a list, a count that
// differs from the lines, or a member that is not within the archive's
// `archive_bytes`, or not at a block boundary.
std::vector<tar_member> read_dali_index(const std::string& text, const std::string& index_url,
                                        std::uint64_t archive_bytes);

// The DALI index (v1.2) of members grouped into samples: `samples` lists,
// per sample, its members' extensions and the members themselves in archive
// order. Names must hold no white space.
std::string dali_index_text(const std::vector<std::vector<std::pair<std::string, tar_member>>>& samples);

}  // namespace vintrel
