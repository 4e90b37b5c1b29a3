// Files that appear only when complete: each is written under a hidden name beside its target
// and renamed onto the target at the end. Until then it is removed when the object goes away,
// and by every signal that ends the process.
#pragma once

#include <string>

namespace quillmoor::cli {

// A file name beside `target` that nothing else uses, created empty. It is removed again by the
// destructor (and by any terminating signal) unless Commit renamed it onto the target.
class TempFile {
 public:
  explicit TempFile(const std::string& target);  // throws UsageError
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return m_path; }
  // The open descriptor; the caller takes it over.
  int ReleaseDescriptor();
  void Commit();  // throws UsageError

 private:
  std::string m_target;
  std::string m_path;
  int m_fd = -1;
  int m_slot = -1;
  bool m_committed = false;
};

// Whether two paths name the same existing file (the same device and inode, so a second name
// or a hard link counts too).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace quillmoor::cli
