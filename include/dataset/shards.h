#pragma once

// Datasets packed into tar shards in the WebDataset layout, read through
// byte sources (source/byte_source.h), so a shard on this machine and one
// behind a URL give the same samples.
//
// The layout. A sample is the consecutive members of a shard that share a
// key: a member's path up to the first dot of its base name (the rest,
// lower-cased, is its extension). Members whose base name starts with a dot
// are left out. A sample's image is its first member with the extension
// jpg, jpeg, png or webp; its label, for classification, its "cls" member
// (a decimal class number, delivered as written), for detection its "json"
// member (see read_box_json in dataset/shard_json.h: corners as VOC
// writes them, in pixels of the picture after its EXIF orientation, the
// class a number from 1 naming class_names()[class - 1]). Other members are
// left alone. The corners are read as VOC's (inclusive_corners()): a shard
// written by vintrel.pack holds the boxes a loader delivered, which pass
// that reading unchanged whatever format they came from.
//
// A shard's index (where each member lies) is read from DALI's text index
// beside it ("<name>.idx" for "<name>.tar") when there is one, otherwise
// made in one pass over its headers (scan_tar).
//
// Entries are the samples in shard order, then member order. entry_name is
// "<shard url as listed>/<key>"; an image problem names the member
// ("<shard>/<key>.<extension>: <problem>").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/shard_manifest.h"

namespace vintrel {

// The most bytes an image member may take (1 GiB); a larger one is an image
// problem of its sample, never read.
constexpr std::uint64_t max_image_member_bytes = std::uint64_t{1} << 30;

// Opens the dataset a manifest lists (its text read through a byte source
// from `manifest_url`). Nothing of the shards is read: the counts are the
// manifest's. A shard is opened and indexed on the first load of one of its
// samples; a shard whose size differs from the manifest's, whose index
// fails, or whose sample count differs from the manifest's makes each of
// its samples an image problem with that reason (the first failure is kept:
// the shard is not indexed again). `label_type`, when given, must be the
// manifest's. Throws what open_byte_source throws for the manifest,
// std::invalid_argument for a manifest parse_shard_manifest refuses, one
// larger than max_manifest_bytes, or another label type.
std::shared_ptr<const dataset> open_shard_manifest(const std::string& manifest_url,
                                                   std::optional<LABEL_TYPE> label_type);

// Opens the dataset of the shards `urls` (no manifest), each indexed now,
// in order, to count its samples: what a manifest would have said, said
// by the shards themselves. There are no class names: classes are taken as
// the shards write them. Throws std::invalid_argument for no URL, what
// open_byte_source throws for a shard, data_error for a shard whose index
// fails (a truncated or malformed tar names the shard and the offset).
std::shared_ptr<const dataset> open_shard_list(const std::vector<std::string>& urls, LABEL_TYPE label_type);

// The URLs a brace pattern names, in order: each "{a..b}" a range of whole
// numbers (written with the width of `a` when it has leading zeros, "{0..9}"
// and "{000..127}"), each "{x,y,z}" the alternatives; a pattern without
// braces is itself. Throws std::invalid_argument naming the pattern for an
// unclosed or nested brace, a range that is not two whole numbers from low to
// high, or more than 1,000,000 URLs.
std::vector<std::string> expand_brace_pattern(const std::string& pattern);

}  // namespace vintrel
