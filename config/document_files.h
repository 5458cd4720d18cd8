#pragma once

#include <cstdint>
#include <string>

namespace dvr {

// Opens `path` read-only the way the core opens its documents: a pipe or
// device put in a document's place cannot block the caller, and a file of
// any size opens even in a 32-bit build, so that its size can be refused.
// The descriptor, or -1 with errno as the open left it. Follows links: an
// operator may keep a document elsewhere.
int OpenDocument(const std::string& path);

// Whether the open descriptor `fd` is a regular file, with its size. False
// with errno 0 for any other kind of file, with errno set when the status
// could not be had.
bool RegularFileSize(int fd, uint64_t& size);

// Moves `fileName` out of the way of the saves under the first free name
// of "`fileName`.damaged", "`fileName`.damaged.1" ... ".99", never
// replacing an entry: no backup copies or reports a name ending that way.
// 0 with the name taken in `keptAs`, or the error number (ENOENT: there
// was nothing to move; EEXIST: no name was free).
int KeepAside(const std::string& fileName, std::string& keptAs);

}  // namespace dvr
