// The rules that name the files of a model bundle: payload keys relative to the run folder,
// the kind label of a checkpoint key, the bundle's own file name, and the check that keeps an
// unpacked key inside its target folder.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorel::bundle {

// The payload's `format` tag; a file whose payload has another is no bundle.
inline constexpr std::string_view kBundleFormat = "quorel-bundle/v1";

// "seg", "yolo", "tag" or "unknown", judged on the key's text alone.
std::string kind_for(std::string_view key);

// A bare file name ending in ".pt" (any case); nullopt for an empty name.
// Throws InvalidArgument (message empty: the caller words it) when no safe name remains.
std::optional<std::string> clean_bundle_name(std::string_view name);

// True when a bundle name a user gave holds a folder ("sub/x.pt", "../x.pt", with either
// separator): such a name is refused rather than cut to its last part, so the bundle is never
// written under another name than the one asked for.
bool bundle_name_has_folder(std::string_view name);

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

// The file a key names, spelled one way: its pieces without empty and "." ones, joined by "/"
// ("./a//b/" -> "a/b"). nullopt for a key that is not safe on its text.
std::optional<std::string> normal_key(std::string_view key);

// The first two keys of a payload that name the same file once normalised ("a/b" and "./a/b"),
// or of which one names a folder the other's file lies in ("a" and "a/b"): unpacking would write
// one over the other or fail part way. nullopt when every key names a file of its own. Keys
// that are not safe on their text are left to the key check.
std::optional<std::pair<std::string, std::string>> clashing_keys(std::span<const std::string> keys);

// Judges one file key against the target folder: its text first (absolute, "..", ":",
// backslash, nothing left), then where it really leads with existing links resolved.
SafeDest safe_dest(std::string_view into_dir, std::string_view key);

}  // namespace quorel::bundle
