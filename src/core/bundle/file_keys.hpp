// The rules that name the files of a model bundle: payload keys relative to the run folder,
// the kind label of a checkpoint key, the bundle's own file name, and the check that keeps an
// unpacked key inside its target folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorel::bundle {

// "seg", "yolo", "tag" or "unknown", judged on the key's text alone.
std::string kind_for(std::string_view key);

// A bare file name ending in ".pt" (any case); nullopt for an empty name.
// Throws InvalidArgument (message empty: the caller words it) when no safe name remains.
std::optional<std::string> clean_bundle_name(std::string_view name);

// "quorel_<id>.pt" for a run or model id made only of ASCII letters, digits, ".", "_" and "-"
// (so the name is portable and holds no path). Throws InvalidArgument (message empty) otherwise.
std::string bundle_name_from_id(std::string_view id);

// The name an earlier run's bundle is kept under when a new one takes its place:
// "quorel_model.pt" -> "quorel_model.previous.pt" (the ".pt" ending in any case stays last).
std::string previous_bundle_name(std::string_view name);

// Lexical relative path from `root` to `path` with "/" separators. InvalidArgument when empty.
std::string relkey(std::string_view path, std::string_view root);

// The key of `path` inside `root`: first as spelled, then with links resolved. nullopt when the
// path is outside the folder, or when the file it finally names lies outside it (a link inside
// the run folder pointing elsewhere is refused like any outside file).
std::optional<std::string> inside_key(std::string_view path, std::string_view root);

enum class KeyVerdict { ok, unsafe, escapes };

struct SafeDest {
  KeyVerdict verdict;
  std::string path;  // resolved absolute destination when verdict is ok
};

// The text half of safe_dest: false for a key that is absolute, holds "..", ":", a backslash
// or a NUL, or names nothing.
bool key_text_safe(std::string_view key);

// Judges one file key against the target folder: its text first (absolute, "..", ":",
// backslash, nothing left), then where it really leads with existing links resolved.
SafeDest safe_dest(std::string_view into_dir, std::string_view key);

}  // namespace quorel::bundle
