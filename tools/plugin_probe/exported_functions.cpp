#include "exported_functions.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace dvr::inspect {
namespace {

// The type of a symbol is the low nibble of st_info, in both ELF classes.
constexpr unsigned kSymbolTypeBits = 0xFu;

// A read-only view of a whole file; every offset taken from the file is
// checked against its size before it is read.
class FileView {
 public:
  explicit FileView(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size > 0) {
      void* mapped = mmap(nullptr, static_cast<std::size_t>(status.st_size),
                          PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        bytes = static_cast<const unsigned char*>(mapped);
        size = static_cast<std::size_t>(status.st_size);
      }
    }
    close(fd);
  }
  ~FileView() {
    if (bytes != nullptr) munmap(const_cast<unsigned char*>(bytes), size);
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // `count` records of `T` at `offset`, or null when they do not fit.
  template <typename T>
  const T* At(uint64_t offset, uint64_t count = 1) const {
    if (bytes == nullptr || offset > size) return nullptr;
    if (count > (size - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(bytes + offset);
  }
  std::size_t Size() const { return size; }

 private:
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
};

}  // namespace

std::vector<std::string> ExportedFunctions(const std::string& path) {
  std::vector<std::string> functions;
  const FileView file(path);
  const auto* header = file.At<ElfW(Ehdr)>(0);
  if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] !=
          (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header->e_shentsize != sizeof(ElfW(Shdr))) {
    return functions;
  }
  const auto* sections = file.At<ElfW(Shdr)>(header->e_shoff, header->e_shnum);
  if (sections == nullptr) return functions;
  for (std::size_t i = 0; i < header->e_shnum; ++i) {
    const ElfW(Shdr)& table = sections[i];
    if (table.sh_type != SHT_DYNSYM || table.sh_link >= header->e_shnum ||
        table.sh_entsize != sizeof(ElfW(Sym))) {
      continue;
    }
    const ElfW(Shdr)& strings = sections[table.sh_link];
    const auto* symbols =
        file.At<ElfW(Sym)>(table.sh_offset, table.sh_size / sizeof(ElfW(Sym)));
    const char* names = file.At<char>(strings.sh_offset, strings.sh_size);
    if (symbols == nullptr || names == nullptr || strings.sh_size == 0) {
      continue;
    }
    for (std::size_t s = 0; s < table.sh_size / sizeof(ElfW(Sym)); ++s) {
      const ElfW(Sym)& symbol = symbols[s];
      if ((symbol.st_info & kSymbolTypeBits) != STT_FUNC ||
          symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size) {
        continue;
      }
      // A name runs to its zero byte, which must lie inside the table.
      const char* name = names + symbol.st_name;
      const std::size_t room = strings.sh_size - symbol.st_name;
      const std::size_t length = strnlen(name, room);
      if (length == room) continue;
      functions.emplace_back(name, length);
    }
  }
  return functions;
}

}  // namespace dvr::inspect
