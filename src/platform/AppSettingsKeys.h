#pragma once

// User-defaults keys of the desktop surfaces (window, mini player, appearance).
namespace vireo::AppSettingsKey {

inline constexpr const char* EnableMiniPlayer = "vireo_enable_mini_player";     // bool, absent: off
inline constexpr const char* MiniPlayerPosition = "vireo_mini_player_position"; // "top_left" ... "bottom_right"
inline constexpr const char* PrefersDarkMode = "vireo_prefers_dark_mode";       // bool
inline constexpr const char* MainWindowFrame = "VireoMainWindowFrame";          // "x y width height"

} // namespace vireo::AppSettingsKey
