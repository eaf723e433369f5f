// backend/runtime_routes/signing_routes.h: a project's release keystore through HTTP.
//
//   POST   /api/signing/keystore/upload   operate  multipart: project_path, keystore_alias,
//          ks_password, key_password?, remember_password (true), file? (the keystore)
//   GET    /api/signing/status            read     ?project_path=
//   DELETE /api/signing/keystore          operate  ?project_path=
//
// (mounted behind the read guard; the changing routes carry the operate guard)
//
// `project_path` is taken as submitted, normalised (normalize_project_path_text): that text
// keys the saved passwords, as it does in the build's signing step. It must name a folder that
// resolves (links followed) inside a registered project. An upload is checked with
// `keytool -list` (the password in an owner-only file, removed after) before it replaces
// `release.keystore`; a failed check leaves the signing folder as it was. Uploads are limited
// to MAX_KEYSTORE_UPLOAD_BYTES (413 before the body is read). Failures: {"detail": text}.
//
// Threads: the routes' work runs on the worker pool (keytool, files, the key derivation).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "backend/http/router.h"

namespace quorvanel {

inline constexpr size_t MAX_KEYSTORE_UPLOAD_BYTES = 20u << 20;

// Checks the keystore's password and alias with keytool; throws http::HttpError (400 with the
// reason, 500 for a missing keytool or a time-out).
void _verify_keystore(const std::filesystem::path& keystore, const std::string& alias, const std::string& ks_password,
                      std::chrono::seconds timeout = std::chrono::seconds(10));

namespace signing_routes {

http::Router router();

}  // namespace signing_routes

}  // namespace quorvanel
