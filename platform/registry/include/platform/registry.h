// The machine registry as a file store. Key "Software\VELNOR\Granite" of HKEY_LOCAL_MACHINE
// is the folder $VELNOR_ROOT/etc/VELNOR/registry/HKLM/Software/VELNOR/Granite; a value is a
// file in its key's folder holding the value's bytes. Keys are folders of mode 0755 and
// values files of mode 0644, owned by whoever writes them (root in service).
//
// /etc holds what an administrator sets. The keys the suite writes as it runs (the
// hidden-mode key "Software\VELNOR\Granite\Silence" and its subkeys) are state and live in
// $VELNOR_ROOT/var/lib/VELNOR/registry/HKLM instead; a key above one of them (its parents)
// exists while it exists in either store, and is deleted from both.
//
// The values the service takes from the administrator's configuration file (the file
// filter's "WatchedMounts" of "SYSTEM\CurrentControlSet\Services\vfsflt" and
// "SpinAfterEvents" of "SYSTEM\CurrentControlSet\Services\VelnorService") are the file's,
// not /etc's: they live in $VELNOR_ROOT/run/velnor/registry/HKLM (made 0700: root's alone),
// written each time the service starts or reloads, and gone after a reboot until it does.
// Such a value is set without its key having to exist, is read and deleted there alone,
// and goes when its key is deleted. A daemon started without the service finds none and
// works on its default.
//
// Key paths use "\" between parts; a part that is empty, "." or "..", or holds "/", is
// refused (so no key reaches outside the store). Every operation returns 0 or an errno
// value, never throws, and is safe from any thread (the file system orders them).
#pragma once

#include <string>
#include <string_view>

namespace platform::registry {

// The folder of a key of HKEY_LOCAL_MACHINE (where its values live), or "" for a refused
// key path.
std::string KeyFolder(std::string_view key);
// The folder the value lives in: its key's, or for a value taken from the configuration
// file that key's folder in the run-time store; "" for a refused key path.
std::string ValueFolder(std::string_view key, std::string_view name);

// Opens the key, creating it and every missing parent.
int CreateKey(std::string_view key);
// 0 when the key exists; ENOENT otherwise.
int OpenKey(std::string_view key);
// Writes the value, replacing it whole (written aside, then renamed). ENOENT without the key
// (but for a value of the run-time store).
int SetValue(std::string_view key, std::string_view name, std::string_view bytes);
// Reads the whole value into bytes: ENOENT when it does not exist, EFBIG past 64 KiB
// (values are settings, never bulk data).
int GetValue(std::string_view key, std::string_view name, std::string& bytes);
// ENOENT when the value does not exist.
int DeleteValue(std::string_view key, std::string_view name);
int ValueExists(std::string_view key, std::string_view name);
// Deletes a key with its values (those of the run-time store too); a key that still has
// subkeys is not deleted (ENOTEMPTY).
int DeleteKey(std::string_view key);

}  // namespace platform::registry
