#include "exported_functions.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace dvr::inspect {
namespace {

// libelf must be told which version of the format the tool speaks before
// it reads any file.
bool ElfReady() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

}  // namespace

std::vector<std::string> ExportedFunctions(const std::string& path) {
  std::vector<std::string> functions;
  if (!ElfReady()) return functions;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return functions;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  const int ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (elf != nullptr && elf_kind(elf) == ELF_K_ELF &&
      gelf_getclass(elf) == ownClass) {
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
         section = elf_nextscn(elf, section)) {
      GElf_Shdr header{};
      if (gelf_getshdr(section, &header) == nullptr ||
          header.sh_type != SHT_DYNSYM || header.sh_entsize == 0) {
        continue;
      }
      Elf_Data* data = elf_getdata(section, nullptr);
      if (data == nullptr) continue;
      // gelf_getsym takes an int index; libelf checks it against the data.
      const uint64_t count = header.sh_size / header.sh_entsize;
      for (uint64_t i = 0; i < count && i <= INT_MAX; ++i) {
        GElf_Sym symbol{};
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr ||
            GELF_ST_TYPE(symbol.st_info) != STT_FUNC ||
            symbol.st_shndx == SHN_UNDEF) {
          continue;
        }
        // libelf checks the offset against the string table.
        const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
        if (name != nullptr) functions.emplace_back(name);
      }
    }
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return functions;
}

}  // namespace dvr::inspect
