#include "render/file_tags.h"

#include <FLAC/metadata.h>
#include <opusfile.h>
#include <vorbis/vorbisfile.h>

#include <strings.h>
#include <cstdio>
#include <cstring>

namespace vorblin {
namespace {

// "KEY=value" when its key is `key`: the value.
std::optional<std::string> valueOf(const char* entry, std::size_t length, const std::string& key) {
  if (length <= key.size() || entry[key.size()] != '=' || ::strncasecmp(entry, key.c_str(), key.size()) != 0)
    return std::nullopt;
  return std::string(entry + key.size() + 1, length - key.size() - 1);
}

std::optional<std::string> fromFlac(const std::string& path, const std::string& key) {
  FLAC__StreamMetadata* tags = nullptr;
  if (!FLAC__metadata_get_tags(path.c_str(), &tags) || !tags) return std::nullopt;
  std::optional<std::string> found;
  const auto& vc = tags->data.vorbis_comment;
  for (FLAC__uint32 i = 0; i < vc.num_comments && !found; ++i)
    found = valueOf(reinterpret_cast<const char*>(vc.comments[i].entry), vc.comments[i].length, key);
  FLAC__metadata_object_delete(tags);
  return found;
}

std::optional<std::string> fromOggVorbis(const std::string& path, const std::string& key) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  OggVorbis_File vf;
  // On success the file belongs to vf; on failure it is still ours.
  if (ov_open_callbacks(f, &vf, nullptr, 0, OV_CALLBACKS_DEFAULT) != 0) {
    std::fclose(f);
    return std::nullopt;
  }
  std::optional<std::string> found;
  if (const vorbis_comment* vc = ov_comment(&vf, -1))
    for (int i = 0; i < vc->comments && !found; ++i)
      found = valueOf(vc->user_comments[i], static_cast<std::size_t>(vc->comment_lengths[i]), key);
  ov_clear(&vf);
  return found;
}

std::optional<std::string> fromOpus(const std::string& path, const std::string& key) {
  OggOpusFile* of = op_open_file(path.c_str(), nullptr);
  if (!of) return std::nullopt;
  std::optional<std::string> found;
  // The comment header of the first link: the tags of the file as written.
  if (const OpusTags* tags = op_tags(of, 0))
    for (int i = 0; i < tags->comments && !found; ++i)
      found = valueOf(tags->user_comments[i], static_cast<std::size_t>(tags->comment_lengths[i]), key);
  op_free(of);
  return found;
}

}  // namespace

std::optional<std::string> ReadVorbisComment(const std::string& path, const std::string& key) {
  char magic[4] = {};
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    const std::size_t n = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    if (n != sizeof magic) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (std::memcmp(magic, "fLaC", 4) == 0 || std::memcmp(magic, "ID3", 3) == 0) return fromFlac(path, key);
  if (std::memcmp(magic, "OggS", 4) != 0) return std::nullopt;
  // An Ogg stream: each library recognises its own codec's first packet
  // and refuses the other's. (libsndfile decodes no Ogg FLAC, so such a
  // file never gets this far.)
  if (auto v = fromOggVorbis(path, key)) return v;
  return fromOpus(path, key);
}

}  // namespace vorblin
