// Files that appear only when complete: each is written under a hidden name beside its target
// and renamed onto the target at the end. Until then it is removed when the object goes away,
// and by every signal that ends the process and can be caught (SIGKILL cannot).
//
// Also what decides where an output goes: a symbolic link is written through to the file it
// names, a FIFO or a character device (standard output, /dev/null) is written in place as a
// stream, and a file the user has protected is replaced only when asked to.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillmoor::cli {

// Where an output name leads.
struct OutputPlace {
  std::string path;     // the file to replace, symbolic links followed; "-" for standard output
  bool stream = false;  // standard output, a FIFO or a character device: written in place
  bool exists = false;  // a regular file is there now
  mode_t mode = 0;      // its permissions, kept by the file that replaces it
  uid_t owner = 0;
  gid_t group = 0;
};

// Follows `name` to where an output goes. Throws UsageError for a directory, a dangling
// symbolic link, a block device or socket, and a terminal as standard output.
OutputPlace PlaceOf(const std::string& name);

// A file name beside the place's path that nothing else uses, created empty. It is removed
// again by the destructor (and by any terminating signal) unless Commit renamed it onto the
// target, with the mode (and, where allowed, the owner) of the file it replaces.
class TempFile {
 public:
  explicit TempFile(const std::string& target);  // throws UsageError
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return m_path; }
  // The open descriptor, read and write; it stays the object's.
  int Descriptor() const { return m_fd; }
  void Commit();  // throws UsageError

 private:
  std::string m_name;  // the target as the user named it, for messages
  OutputPlace m_place;
  std::string m_path;
  int m_fd = -1;
  int m_slot = -1;
  bool m_committed = false;
};

// Whether two paths name the same existing file (the same device and inode, so a second name
// or a hard link counts too). "-" is standard input.
bool SameFile(const std::string& a, const std::string& b);

// Refuses, before anything is written, outputs that would destroy what the user owns: an output
// that is the input (unless `force`), a picture (`plot`, empty for none) that is the input or
// the output, and an existing output or picture that is write-protected or another user's
// (unless `force`). Throws UsageError.
void RefuseUnsafeOutputs(const std::string& input, const std::string& output,
                         const std::string& plot, bool force);

}  // namespace quillmoor::cli
