// backend/utils/secret_mask.h: secrets hidden in text that goes to a log.
//
// Threads: any thread (no shared state).
#pragma once

#include <string>
#include <string_view>

namespace quorvanel {

// `text` with secret values replaced by "***":
//   - the token after "Bearer " (any case, one or more blanks);
//   - the value given to a key named like *_API_KEY (also api_key), *_TOKEN, authorization
//     or password (any case, "-" counting as "_"), written as JSON ("key": "value", also
//     inside JSON text that is itself a string, \"key\": \"value\"), as key=value or as
//     key: value. A quoted value is hidden up to its closing quote; an unquoted one up to a
//     blank or a separator (, ; & } ]), for authorization up to the end of the line.
// Everything else is kept byte for byte.
std::string mask_secrets(std::string_view text);

// A URL's query string (without its "?") with the values of secret parameters replaced by
// "***": a parameter whose name, percent-decoded, mask_secrets counts as a secret key, or is
// token, key, apikey, secret (also *_secret), signature, sig, auth, passwd or pwd (any
// case, "-" counting as "_"). Names, other values and the separators are kept byte for byte.
std::string mask_query_secrets(std::string_view query);

// `text` with the user information of every URL ("scheme://user:password@host") replaced by
// "***" ("scheme://***@host"); everything else kept byte for byte.
std::string mask_url_credentials(std::string_view text);

}  // namespace quorvanel
