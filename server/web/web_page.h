#pragma once
// The pages the web front serves, carried inside the program: the control page and the
// picture-only page for a second screen.
#include <string>
#include <string_view>

// The control page, its labels taken from the controller's default texts.
const std::string& ControlPage();
// A full-window live picture and nothing else.
const std::string& ViewPage();

// The controller's default texts of the given section of its language file ("button",
// "menu", "text"), as a JSON object key -> text; "\n" escapes become line breaks.
std::string DefaultLabelsJson();
