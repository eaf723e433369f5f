// desktop/src/update_apply/update_settings.cpp: the update settings the program is built with.
#include "desktop/src/update_apply/update_apply.h"

#ifndef QV_UPDATE_PUBLIC_KEY
#error "QV_UPDATE_PUBLIC_KEY must be defined by the build"
#endif
#ifndef QV_UPDATE_PLATFORM
#error "QV_UPDATE_PLATFORM must be defined by the build"
#endif

namespace quorvanel::desktop {

UpdateSettings default_update_settings() { return {QV_UPDATE_PUBLIC_KEY, QV_UPDATE_PLATFORM}; }

}  // namespace quorvanel::desktop
