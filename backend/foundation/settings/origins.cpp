#include "backend/foundation/settings/origins.h"

#include "backend/utils/text_util.h"

namespace quorvanel {

std::string origin_of(std::string_view url) {
  std::string u = to_lower(trim(url));
  size_t sep = u.find("://");
  if (sep == std::string::npos || sep == 0) return {};
  std::string scheme = u.substr(0, sep);
  std::string authority = u.substr(sep + 3, u.find_first_of("/?#", sep + 3) - (sep + 3));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return {};
  if ((scheme == "http" && authority.ends_with(":80")) || (scheme == "https" && authority.ends_with(":443")))
    authority = authority.substr(0, authority.rfind(':'));
  return scheme + "://" + authority;
}

std::vector<std::string> allowed_origins(DeploymentMode mode) {
  std::vector<std::string> out(DEV_SERVER_ORIGINS.begin(), DEV_SERVER_ORIGINS.end());
  out.insert(out.end(), DESKTOP_WEBVIEW_ORIGINS.begin(), DESKTOP_WEBVIEW_ORIGINS.end());
  if (mode == DeploymentMode::Cloud) {
    std::string origin = origin_of(cloud_web_url());
    if (!origin.empty()) out.push_back(origin);
  }
  return out;
}

}  // namespace quorvanel
