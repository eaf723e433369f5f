// desktop/src/update_extract/update_extract.h: extracting a runtime archive with strict entry
// rules, and checking the extracted runtime.
//
// Threads: any thread but the main thread (extraction writes files); the update steps call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/src/toolkit/result.h"
#include "desktop/src/update_extract/artifact_stream.h"

namespace quorvanel::desktop {

inline constexpr std::uint64_t kMaxArchiveEntries = 100000;
inline constexpr std::uint64_t kMaxExtractedBytes = 2147483648ULL;  // 2 GiB of declared sizes
inline constexpr size_t kMaxEntryPathBytes = 240;

// Extracts the gzip-compressed tar archive read from `archive` into `dest`: only regular files
// (mode 0644) and folders, at most 100000 entries and 2 GiB of declared file sizes, every path
// checked by check_archive_entry. What was written before an error stays for the caller.
Result<void> safe_extract(ArtifactStream& archive, const std::filesystem::path& dest);
// The same, opening the archive file itself.
Result<void> safe_extract(const std::filesystem::path& archive, const std::filesystem::path& dest);

// `dest` joined with the entry name, or the reason the name is refused.
Result<std::filesystem::path> check_archive_entry(std::string_view name,
                                                  const std::filesystem::path& dest);

// The runtime holds backend-dist/server and a version.txt that names `version`; the server is
// made executable (0755).
Result<void> validate_extracted_runtime(const std::filesystem::path& root,
                                        std::string_view version);

// Clears download quarantine marks below `folder` where the system has them; failures are only
// logged.
void clear_quarantine_attrs(const std::filesystem::path& folder);

}  // namespace quorvanel::desktop
