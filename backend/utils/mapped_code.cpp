#include "backend/utils/mapped_code.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace quorvanel {
namespace {

int release_object_code(struct dl_phdr_info* info, size_t, void* data) {
  // The vDSO is the kernel's, not a file mapping.
  if (info->dlpi_name && std::strstr(info->dlpi_name, "linux-vdso")) return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t relro_begin = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) {
      relro_begin = info->dlpi_addr + ph.p_vaddr;
      relro_end = relro_begin + ph.p_memsz;
    }
    if (ph.p_type == PT_DYNAMIC) {
      // Code the loader relocated in place is no longer the file's: such an object keeps it.
      for (auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); dyn->d_tag != DT_NULL; ++dyn)
        if (dyn->d_tag == DT_TEXTREL || (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL))) return 0;
    }
  }
  auto& total = *static_cast<size_t*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz == 0) continue;
    // Whole pages inside the part mapped from the file, clear of the relocated data.
    uintptr_t begin = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
    if (relro_end > relro_begin && begin < relro_end && relro_begin < end) {
      // A read-only segment that holds relocated data keeps it: only the part before it goes.
      end = relro_begin & ~(page - 1);
    }
    if (end <= begin) continue;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0) total += end - begin;
  }
  return 0;
}

}  // namespace

size_t release_mapped_code_pages() {
  size_t total = 0;
  ::dl_iterate_phdr(release_object_code, &total);
  return total;
}

}  // namespace quorvanel
