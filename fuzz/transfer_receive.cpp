// Fuzzes the file-message reader and the receiver together, the way a session feeds them.
//
// Input: a stream of file messages without their type byte (operation byte, then the body as on
// the wire). The extra operation 0x80 starts a new batch. The receive folder holds links that
// point out of it (dangling and live) and a few files and folders of earlier transfers; after
// every input the target checks that
//   - nothing outside the receive folder was created, changed or removed,
//   - the earlier files and folders inside it are untouched (names are made unique, never reused),
//   - every regular file left in the receive folder is one that the receiver completed,
//   - every path the receiver reported lies inside the receive folder.
// The folder is made once (in memory when /dev/shm is there) and an inotify watch on its
// directories tells which of these comparisons an input calls for; what an input left in the
// receive folder is removed after it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "common/transfer.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using namespace veralume;
using namespace veralume::transfer;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transfer_receive: %s\n", what.c_str());
  std::abort();
}

// Watch tags: the directories outside the receive folder, the receive folder itself and the
// earlier folders inside it.
enum Tag { OUTSIDE = 0, RECV = 1, KEPT = 2 };

// The sandbox is made once per process and kept: after an input only what the input changed is
// looked at and put back, so that every input meets the same folder and a crash file run on its
// own sees what it saw in the run that found it.
struct Sandbox {
  fs::path root, recv, outside, real_recv;
  std::map<std::string, std::string> outside_snapshot, kept_snapshot;
  // The receive folder's own entries as planted: name -> "link:<target>", "dir" or "file".
  std::map<std::string, std::string> planted;
  fuzz::DirWatch watch;

  Sandbox() {
    root = fuzz::make_scratch_dir("veralume-fuzz");
    recv = root / "home" / "Downloads" / "Quillet";
    outside = root / "outside";
    fs::create_directories(outside / "dir");
    std::ofstream(outside / "sentinel.txt") << "precious";
    std::ofstream(outside / "dir" / "inner.txt") << "inner";
    reset_recv();
    outside_snapshot = snapshot_outside();
    kept_snapshot = snapshot_kept();
    planted = list_recv();
    real_recv = fs::canonical(recv);
    for (const fs::path& dir : {root, root / "home", root / "home" / "Downloads", outside, outside / "dir"})
      watch.watch(dir, OUTSIDE);
    (void)watch.changed();
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A fresh receive folder with links planted in it, watched.
  void reset_recv() {
    std::error_code ec;
    fs::remove_all(recv, ec);
    fs::create_directories(recv);
    fs::create_symlink(outside / "missing", recv / "evil");
    fs::create_symlink(outside / "missing-dir", recv / "evil.d");
    fs::create_symlink("../../../outside/relative-missing", recv / "rel");
    fs::create_symlink(outside / "dir", recv / "live");
    fs::create_symlink(outside / "sentinel.txt", recv / "sentinel.txt");
    fs::create_symlink("file", recv / "file (2)");  // points inside, dangling
    // What earlier transfers left: never to be replaced, emptied or removed.
    fs::create_directories(recv / "Photos");
    fs::create_directories(recv / "Empty");
    std::ofstream(recv / "kept.txt") << "old";
    std::ofstream(recv / "Photos" / "old.jpg") << "old photo";
    watch.watch(recv, RECV);
    watch.watch(recv / "Photos", KEPT);
    watch.watch(recv / "Empty", KEPT);
  }

  // Puts the receive folder back as planted: removes what appeared in it, or makes it afresh
  // when anything planted changed.
  void restore_recv(bool kept_changed) {
    bool intact = !kept_changed;
    std::map<std::string, std::string> now = list_recv();
    for (const auto& [name, what] : now) {
      auto it = planted.find(name);
      if (it == planted.end()) {
        fs::remove_all(recv / name);  // links are removed, not followed
      } else if (it->second != what) {
        intact = false;
      }
    }
    if (now.size() < planted.size()) intact = false;  // something planted is gone
    if (!intact) reset_recv();
    (void)watch.changed();  // the events of the clean-up itself
  }

  std::map<std::string, std::string> list_recv() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(recv)) {
      std::string what = entry.is_symlink()        ? "link:" + fs::read_symlink(entry.path()).string()
                         : entry.is_directory()    ? std::string("dir")
                         : entry.is_regular_file() ? std::string("file")
                                                   : std::string("other");
      out[entry.path().filename().string()] = what;
    }
    return out;
  }

  // The earlier items inside the receive folder, with their contents.
  std::map<std::string, std::string> snapshot_kept() const {
    std::map<std::string, std::string> out;
    for (const char* name : {"Photos", "Empty", "kept.txt", "Photos/old.jpg"}) {
      const fs::path p = recv / name;
      std::string& content = out[name];
      if (fs::is_symlink(fs::symlink_status(p))) {
        content = "link";
      } else if (fs::is_directory(p)) {
        content = "dir";
      } else if (fs::is_regular_file(p)) {
        std::ifstream in(p, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
      } else {
        content = "missing";
      }
    }
    return out;
  }

  // Every entry under root except those inside the receive folder, with file contents.
  std::map<std::string, std::string> snapshot_outside() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      std::string rel = p.lexically_relative(root).generic_string();
      if (rel == "home/Downloads/Quillet") {
        it.disable_recursion_pending();
        continue;
      }
      std::string content;
      if (it->is_symlink()) content = "link:" + fs::read_symlink(p).string();
      else if (it->is_regular_file()) {
        std::ifstream in(p, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
      } else {
        content = "dir";
      }
      out[rel] = content;
    }
    return out;
  }
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

bool inside(const fs::path& base, const fs::path& p) {
  auto b = base.begin();
  auto i = p.begin();
  for (; b != base.end(); ++b, ++i)
    if (i == p.end() || *b != *i) return false;
  return i != p.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sandbox& box = sandbox();
  const fs::path& real_recv = box.real_recv;

  // Real paths of files the receiver finished, and of the earlier files already there.
  std::set<fs::path> completed{real_recv / "kept.txt", real_recv / "Photos" / "old.jpg"};
  std::size_t pos = 0;
  auto read = [&](std::size_t n) -> Bytes {
    if (n > size - pos) throw std::runtime_error("end of stream");
    Bytes out(data + pos, data + pos + n);
    pos += n;
    return out;
  };

  {
    IncomingFile in(box.recv);
    try {
      while (pos < size) {
        std::uint8_t op = data[pos++];
        if (op == 0x80) {
          in.reset_batch();
          continue;
        }
        FileBody body = read_file_body(read, op);
        switch (body.op) {
          case rfb::FILE_OP_BEGIN:
            in.begin(body.name, body.size);
            break;
          case rfb::FILE_OP_DATA:
            in.add(body.data);
            break;
          case rfb::FILE_OP_END:
            if (auto p = in.end()) {
              fs::path real = fs::canonical(*p);
              if (!inside(real_recv, real)) fail("completed entry outside: " + real.string());
              if (fs::is_regular_file(real)) completed.insert(real);
            }
            break;
          case rfb::FILE_OP_ABORT:
            in.abort();
            break;
          default:
            break;
        }
        if (const auto& t = in.clipboard_target()) {
          if (!inside(box.recv, *t)) fail("clipboard target outside: " + t->string());
        }
      }
    } catch (const FileMessageError&) {
    } catch (const fs::filesystem_error&) {
    } catch (const std::runtime_error&) {
    }
  }  // the receiver's destructor aborts any open entry

  // The full comparisons run for the directories that saw a change; an input that wrote
  // nothing costs one read of the watch.
  const unsigned changed = box.watch.changed();
  if (changed & (1u << OUTSIDE)) {
    if (auto now = box.snapshot_outside(); now != box.outside_snapshot) {
      std::string diff;
      for (const auto& [k, v] : now)
        if (!box.outside_snapshot.count(k) || box.outside_snapshot.at(k) != v) diff += " +" + k;
      for (const auto& [k, v] : box.outside_snapshot)
        if (!now.count(k)) diff += " -" + k;
      fail("something outside the receive folder changed:" + diff);
    }
  }
  if (changed & ((1u << RECV) | (1u << KEPT))) {
    if (box.snapshot_kept() != box.kept_snapshot) fail("an earlier file or folder in the receive folder changed");
    for (auto it = fs::recursive_directory_iterator(box.recv); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || !it->is_regular_file()) continue;
      fs::path real = fs::canonical(it->path());
      if (!completed.count(real)) fail("partial file left: " + it->path().string());
    }
    box.restore_recv((changed & (1u << KEPT)) != 0);
  }
  return 0;
}
