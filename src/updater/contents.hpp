#pragma once
// A release archive's members against the release's list, as players'
// extraction takes them and as the publisher's tool reads them back.

#include "support/zip.hpp"
#include "updater/release.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostrelin {

// The listed files by path, once the archive holds exactly the listed paths:
// no directory entries, no duplicates, nothing else. Otherwise
// "Contenu de mise à jour inattendu".
std::map<std::string, const ReleaseFile*> matched(const std::vector<zip::Member>& members,
                                                  const std::vector<ReleaseFile>& listed);

// Whether the archive records the member as the list has it: not a link, and
// of the listed size.
bool recorded_as_listed(const zip::Member& member, const ReleaseFile& file);

// Streams a member's data through block (zip::BLOCK bytes) to each; returns
// the data's digest, which must be the listed one ("Fichier de mise à jour
// altéré" otherwise).
std::string streamed(zip::Stream& stream, char* block,
                     const std::function<void(const char* data, std::size_t size)>& each);

} // namespace ostrelin
