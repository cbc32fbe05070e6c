// Moving an item to the person's trash, as a file manager would, so the
// person can still put it back: how the app removes its own folder after an
// uninstall.
//
// `Recycler` is what the app asks for; `FreedesktopTrash` is the form of the
// freedesktop.org trash: the item is renamed into the trash's "files" folder
// and an info file "<name>.trashinfo" in its "info" folder records where it
// came from and when. An item on the home trash's file system goes to the
// home trash; one on another file system goes to that file system's own
// trash at its top directory ("$topdir/.Trash/$uid" when an administrator
// made a sticky ".Trash" there, else "$topdir/.Trash-$uid"). Nothing is ever
// copied: an item that cannot be renamed into a trash stays where it is and
// the failure is returned.
//
// Threads: none; recycle runs on the caller's thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/clock.h"
#include "base/error.h"

namespace probe {

class Recycler {
 public:
  virtual ~Recycler() = default;
  // Moves the item (a file, a folder or a link, not followed) to the trash
  // and returns where it now lies.
  virtual base::Result<std::filesystem::path> recycle(const std::filesystem::path& item) = 0;
};

class FreedesktopTrash : public Recycler {
 public:
  // The most names "<name>.N" tried when the trash already holds the name.
  static constexpr int kMaxNameTries = 1000;

  struct Settings {
    // The home trash; empty: $XDG_DATA_HOME/Trash, else
    // $HOME/.local/share/Trash.
    std::filesystem::path homeTrash;
    // Gives the deletion date; null: the system clock.
    const base::Clock* clock = nullptr;
  };

  FreedesktopTrash() : FreedesktopTrash(Settings{}) {}
  explicit FreedesktopTrash(Settings settings);

  base::Result<std::filesystem::path> recycle(const std::filesystem::path& item) override;

  // The home trash of the environment (empty when neither variable is set).
  static std::filesystem::path defaultHomeTrash();

  // A path as a .trashinfo file's Path key holds it: every byte but the
  // unreserved ones of URLs and "/" written as %XX.
  static std::string encodePath(std::string_view path);

 private:
  Settings settings_;
};

}  // namespace probe
