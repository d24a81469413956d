// These tests open real windows; without a display they are skipped. CTest runs them once more
// under a virtual X server.
#include "controller/default_files_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <sstream>

#include "resources/controller_data.h"
#include "tests/support/temp_dir.h"

namespace {

// Depth-first search of the widget tree by widget name. The first match wins, and the child list
// from GTK is freed before returning.
GtkWidget* FindByName(GtkWidget* widget, std::string_view name) {
  if (name == gtk_widget_get_name(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = FindByName(GTK_WIDGET(child->data), name);
  }
  g_list_free(children);
  return found;
}

// Hidden toplevels are skipped, so a window that is no longer shown does not count as open.
GtkWidget* FindInOpenWindows(std::string_view name) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) found = FindByName(GTK_WIDGET(w->data), name);
  }
  g_list_free(windows);
  return found;
}

std::string LabelText(std::string_view name) {
  GtkWidget* label = FindInOpenWindows(name);
  // An empty string stands for a label that is not showing.
  return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

// Watches the open window from inside its loop: records what it shows and, when asked to,
// presses its button once the window shows that its file is done.
struct Observer {
  bool pressWhenEnabled = false;
  // Set when the button was seen disabled, the waiting window's state before its file is done.
  bool sawDisabledButton = false;
  std::string title;
  std::string percent;
  std::string button;
  int pressed = 0;
  int ticks = 0;
};

gboolean Observe(gpointer data) {
  auto* observer = static_cast<Observer*>(data);
  ++observer->ticks;
  // Before a window appears, or between two windows, nothing is recorded.
  GtkWidget* button = FindInOpenWindows(kDefaultFilesButtonName);
  if (button == nullptr) return G_SOURCE_CONTINUE;
  observer->title = LabelText(kDefaultFilesTitleName);
  observer->percent = LabelText(kDefaultFilesPercentName);
  observer->button = gtk_button_get_label(GTK_BUTTON(button));
  // Done means full progress or the failure text, the states in which a press can end the window.
  const bool done = observer->percent == "100%" || observer->button == "Abort!";
  if (!gtk_widget_get_sensitive(button)) {
    observer->sawDisabledButton = true;
  } else if (observer->pressWhenEnabled && done &&
             g_object_get_data(G_OBJECT(button), "test-pressed") == nullptr) {
    // Once per window, like a user who waits for the file.
    g_object_set_data(G_OBJECT(button), "test-pressed", GINT_TO_POINTER(1));
    ++observer->pressed;
    gtk_button_clicked(GTK_BUTTON(button));
  }
  return G_SOURCE_CONTINUE;
}

class DefaultFilesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  // Runs one entry through the window while `observer` watches it every 10 ms.
  bool RunEntry(const DefaultFile& file, bool selfClosing) {
    // The timer is on the default context, so it fires inside FollowEntry's own loop.
    const guint source = g_timeout_add(10, Observe, &observer);
    DefaultFileWriter writer(file);
    DefaultFilesWindow window;
    window.FollowEntry(writer, selfClosing);
    g_source_remove(source);
    // FollowEntry destroys the window and drains pending events before returning, so no button
    // should be found.
    EXPECT_EQ(FindInOpenWindows(kDefaultFilesButtonName), nullptr) << "window still open";
    return writer.Succeeded();
  }

  TempDir dir;
  Observer observer;
  static constexpr std::uint8_t kData[] = {'a', 'b', 'c'};
};

TEST_F(DefaultFilesWindowTest, SelfClosingWindowClosesByItselfAtFullProgress) {
  EXPECT_TRUE(RunEntry({kData, dir.path() + "/file", false}, true));
  EXPECT_EQ(observer.pressed, 0);
  EXPECT_EQ(observer.title, " Create Default files...");
  EXPECT_EQ(observer.percent, "100%");
  EXPECT_EQ(observer.button, "Next...");
}

TEST_F(DefaultFilesWindowTest, LastWindowWaitsForNext) {
  observer.pressWhenEnabled = true;
  EXPECT_TRUE(RunEntry({kData, dir.path() + "/file", false}, false));
  EXPECT_TRUE(observer.sawDisabledButton);
  EXPECT_EQ(observer.pressed, 1);
  EXPECT_EQ(observer.percent, "100%");
  EXPECT_EQ(observer.button, "Next...");
}

TEST_F(DefaultFilesWindowTest, FailureShowsAbortAndWaitsEvenWhenSelfClosing) {
  observer.pressWhenEnabled = true;
  // The test never creates the "missing" directory, so the write fails. Self-closing is asked for,
  // yet the window waits for the press.
  EXPECT_FALSE(RunEntry({kData, dir.path() + "/missing/file", false}, true));
  EXPECT_EQ(observer.pressed, 1);
  EXPECT_EQ(observer.title, "Can't write data!");
  EXPECT_EQ(observer.button, "Abort!");
}

TEST_F(DefaultFilesWindowTest, FirstStartWritesBothFilesWithTheWindows) {
  const guint source = g_timeout_add(10, Observe, &observer);
  observer.pressWhenEnabled = true;
  // The observer presses the button of each window that reaches a done state, so the whole first
  // start runs without a user.
  const bool written = WriteControllerDefaultFiles(dir.path());
  g_source_remove(source);
  EXPECT_TRUE(written);
  std::ifstream lang(dir.path() + "/lang.ini", std::ios::binary);
  std::ostringstream content;
  content << lang.rdbuf();
  const auto expected = resources::ControllerDefaultLangIni();
  // The written language file must equal the built-in resource byte for byte.
  EXPECT_EQ(content.str(),
            std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
  EXPECT_TRUE(std::ifstream(dir.path() + "/conhelp.pdf").good());
}

}  // namespace
