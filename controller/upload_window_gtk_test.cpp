/*
 * Tests GtkUploadWindow and GtkProgressWindow on real widgets by acting from inside each window's
 * own loop: a test sets onOpened, which runs once the window is up, clicks or closes there, and
 * then checks what Run returned after the loop ended. The upload fixture builds a
 * ControllerSession on a fake clock and a manual scheduler, with a fake UI whose queued yes/no
 * answers reply to the confirmation boxes. Its file chooser records each title and returns
 * `chosen`. Progress tests change a shared UploadProgress while the window reads it, using
 * RepeatOnGtk to wait across loop turns.
 */
#include "controller/upload_window.h"

#include <gtest/gtest.h>

#include "tests/support/controller_fixture.h"
#include "tests/support/gtk_wait.h"

// The media upload and progress windows on a display (the ctest run gives them a virtual one),
// operated while they run their loops.

namespace {

// Compares the rectangle PlaceIn reports field by field, so a failure names the one coordinate
// that differs.
void ExpectPlace(GtkWidget* widget, GtkWidget* window, GdkRectangle want) {
  const GdkRectangle at = PlaceIn(widget, window);
  EXPECT_EQ(at.x, want.x);
  EXPECT_EQ(at.y, want.y);
  EXPECT_EQ(at.width, want.width);
  EXPECT_EQ(at.height, want.height);
}

// Sizes and positions are read only after the window is mapped and pending events have run; before
// that they may not be final.
void Settle(GtkWidget* window) {
  RunGtkUntil([window] { return gtk_widget_get_mapped(window); });
  SettleGtk();
}

std::string ButtonText(GtkWidget* button) { return gtk_button_get_label(GTK_BUTTON(button)); }

class GtkUploadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtk_init_check fails when no display can be opened, and the test is then skipped rather than
    // failed.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }

  // Run blocks until the window's loop ends; settling afterwards lets the remaining queued events
  // run before a test checks, for example, that Window() is null.
  std::optional<UploadWindowResult> Run() {
    std::optional<UploadWindowResult> result = window.Run(session);
    SettleGtk();
    return result;
  }

  FakeClock clock;
  ManualScheduler scheduler{clock};
  FakeControllerUi ui;
  ProgramConfig config = StartupConfig(Program::Controller);
  ControllerSession session{ui, KeyText, scheduler, config};
  std::string chosen = "/pictures/logo.png";
  std::vector<std::string> chooserTitles;
  // Each call appends its title, so a test can count the calls; an empty `chosen` behaves as a
  // cancelled dialog and leaves Upload disabled.
  GtkUploadWindow window{nullptr, [this](GtkWindow*, const std::string& title) {
                           chooserTitles.push_back(title);
                           return chosen;
                         }};
};

TEST_F(GtkUploadWindowTest, TitleSizeGadgetsAndStartState) {
  window.onOpened = [](GtkUploadWindow& w) {
    Settle(w.Window());
    GtkWindow* shown = GTK_WINDOW(w.Window());
    EXPECT_STREQ(gtk_window_get_title(shown), "Qor TAVO Controller 4:MU_Window");
    int width = 0;
    int height = 0;
    gtk_window_get_size(shown, &width, &height);
    EXPECT_EQ(width, 380);
    EXPECT_EQ(height, 160);
    ExpectPlace(w.SlotChooser(), w.Window(), {10, 40, 200, 25});
    ExpectPlace(w.SelectButton(), w.Window(), {10, 80, 200, 30});
    ExpectPlace(w.ResetButton(), w.Window(), {10, 120, 200, 30});
    ExpectPlace(w.UploadButton(), w.Window(), {220, 10, 150, 140});
    EXPECT_EQ(ButtonText(w.SelectButton()), "2:MU_SelectFile");
    EXPECT_EQ(ButtonText(w.ResetButton()), "2:MU_Clean");
    EXPECT_EQ(ButtonText(w.UploadButton()), "2:MU_Upload");
    EXPECT_TRUE(gtk_widget_get_sensitive(w.SelectButton()));
    // Upload stays insensitive until a file has been chosen.
    EXPECT_FALSE(gtk_widget_get_sensitive(w.UploadButton()));

    GtkTreeModel* items = gtk_combo_box_get_model(GTK_COMBO_BOX(w.SlotChooser()));
    std::vector<std::string> texts;
    GtkTreeIter item;
    // Column 0 holds the entry text; gtk_tree_model_get returns a copy, hence the g_free after it
    // is taken.
    for (bool more = gtk_tree_model_get_iter_first(items, &item); more;
         more = gtk_tree_model_iter_next(items, &item)) {
      gchar* text = nullptr;
      gtk_tree_model_get(items, &item, 0, &text, -1);
      texts.emplace_back(text);
      g_free(text);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Default Logo", "BLANK", "Slot 1", "Slot 2", "Slot 3",
                                        "Slot 4", "Slot 5", "Slot 6", "Slot 7", "Slot 8"}));
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(w.SlotChooser())), 0);
    // Closing the window without acting ends Run with action None and clears Window().
    gtk_window_close(shown);
  };
  const std::optional<UploadWindowResult> result = Run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->action, UploadWindowResult::Action::None);
  EXPECT_EQ(window.Window(), nullptr);
}

TEST_F(GtkUploadWindowTest, ChosenFileEnablesUploadAndYesEndsWithSlotAndFile) {
  // The one queued Yes answers the confirmation that follows the Upload click.
  ui.yesNoAnswers = {kBoxAnswerYes};
  window.onOpened = [](GtkUploadWindow& w) {
    // Index 9 is "Slot 8", yet the result carries slot 10: the result's slot is the chooser index
    // plus one.
    gtk_combo_box_set_active(GTK_COMBO_BOX(w.SlotChooser()), 9);
    gtk_button_clicked(GTK_BUTTON(w.SelectButton()));
    EXPECT_TRUE(gtk_widget_get_sensitive(w.UploadButton()));
    gtk_button_clicked(GTK_BUTTON(w.UploadButton()));
  };
  const std::optional<UploadWindowResult> result = Run();
  EXPECT_EQ(chooserTitles, std::vector<std::string>{"Qor TAVO Controller 4:MU_Upload_Requester"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->action, UploadWindowResult::Action::Upload);
  EXPECT_EQ(result->slot, 10);
  EXPECT_EQ(result->path, "/pictures/logo.png");
}

TEST_F(GtkUploadWindowTest, CancelledFileDialogLeavesUploadDisabled) {
  chosen.clear();
  window.onOpened = [](GtkUploadWindow& w) {
    gtk_button_clicked(GTK_BUTTON(w.SelectButton()));
    EXPECT_FALSE(gtk_widget_get_sensitive(w.UploadButton()));
    gtk_window_close(GTK_WINDOW(w.Window()));
  };
  ASSERT_TRUE(Run());
  EXPECT_EQ(chooserTitles.size(), 1u);
}

TEST_F(GtkUploadWindowTest, ResetAnsweredNoEnablesSelectAgainButNotUpload) {
  ui.yesNoAnswers = {kBoxAnswerNo};
  window.onOpened = [this](GtkUploadWindow& w) {
    gtk_button_clicked(GTK_BUTTON(w.SelectButton()));
    // onBox runs while the question is shown, so this checks that both buttons are off during it.
    ui.onBox = [&w] {
      EXPECT_FALSE(gtk_widget_get_sensitive(w.SelectButton()));
      EXPECT_FALSE(gtk_widget_get_sensitive(w.UploadButton()));
    };
    gtk_button_clicked(GTK_BUTTON(w.ResetButton()));
    ui.onBox = nullptr;
    // After No, Select works again, but Upload stays off even though a file was chosen before
    // Reset.
    EXPECT_TRUE(gtk_widget_get_sensitive(w.SelectButton()));
    EXPECT_FALSE(gtk_widget_get_sensitive(w.UploadButton()));
    gtk_window_close(GTK_WINDOW(w.Window()));
  };
  const std::optional<UploadWindowResult> result = Run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->action, UploadWindowResult::Action::None);
  ASSERT_EQ(ui.boxes.size(), 1u);
  // Exactly one box was shown, the reset question; the earlier file choice asked nothing.
  EXPECT_EQ(ui.boxes[0].title, "Qor TAVO Controller 4:MU_Window_Clean");
}

TEST_F(GtkUploadWindowTest, ResetOfBlankAnsweredYesEndsWithTheSlot) {
  ui.yesNoAnswers = {kBoxAnswerYes};
  window.onOpened = [](GtkUploadWindow& w) {
    // Index 1 is "BLANK"; with Yes, Run ends with Reset and slot 2, index plus one again.
    gtk_combo_box_set_active(GTK_COMBO_BOX(w.SlotChooser()), 1);
    gtk_button_clicked(GTK_BUTTON(w.ResetButton()));
  };
  const std::optional<UploadWindowResult> result = Run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->action, UploadWindowResult::Action::Reset);
  EXPECT_EQ(result->slot, 2);
}

class GtkProgressWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  static std::string LabelText(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

  UploadProgress progress;
  GtkProgressWindow window{nullptr};
};

TEST_F(GtkProgressWindowTest, FollowsTheWriterAndClosesOnlyAtTheEnd) {
  std::vector<std::string> percentTexts;
  window.onOpened = [&](GtkProgressWindow& w) {
    Settle(w.Window());
    GtkWindow* shown = GTK_WINDOW(w.Window());
    EXPECT_STREQ(gtk_window_get_title(shown), "Qor TAVO Controller Upload...");
    // The progress window has no decorations and carries the utility type hint.
    EXPECT_FALSE(gtk_window_get_decorated(shown));
    EXPECT_EQ(gtk_window_get_type_hint(shown), GDK_WINDOW_TYPE_HINT_UTILITY);
    int width = 0;
    int height = 0;
    gtk_window_get_size(shown, &width, &height);
    EXPECT_EQ(width, 250);
    EXPECT_EQ(height, 160);
    ExpectPlace(w.Bar(), w.Window(), {10, 80, 230, 20});
    ExpectPlace(w.CloseButton(), w.Window(), {10, 120, 230, 30});
    // The slot text comes from Run's first argument, 3 here.
    EXPECT_EQ(LabelText(w.SlotText()), "Upload Slot 3");
    EXPECT_EQ(ButtonText(w.CloseButton()), "Close");

    int stage = 0;
    // The lambda is mutable with `stage` captured by value, so its step survives between calls;
    // returning true asks for another call, false ends the repetition.
    RepeatOnGtk(5, [this, &percentTexts, stage]() mutable {
      GtkProgressWindow& w = window;
      GtkWidget* close = w.CloseButton();
      // Once the window is gone there is nothing left to check.
      if (close == nullptr) return false;
      if (stage == 0) {
        EXPECT_FALSE(gtk_widget_get_sensitive(close));
        progress.percent = 42.7;
        stage = 1;
        return true;
      }
      // The percent label follows the shared progress only on a later loop turn, so this keeps
      // waiting; 42.7 shows as "42%" while the bar holds 0.427.
      if (LabelText(w.PercentText()) != "42%") return true;
      percentTexts.push_back("42%");
      EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w.Bar())), 0.427, 1e-6);
      EXPECT_FALSE(gtk_widget_get_sensitive(close));
      // Before the writer has finished, clicking Close has no effect.
      gtk_button_clicked(GTK_BUTTON(close));  // not yet: nothing happens
      // Finished at 100 lets Run return true while the window stays open for ShowOutcome.
      progress.percent = 100.0;
      progress.finished = true;
      return false;
    });
  };
  // Every byte is out: the window stays, closable, for the server's answer.
  EXPECT_TRUE(window.Run(3, progress));
  EXPECT_EQ(percentTexts, std::vector<std::string>{"42%"});
  ASSERT_NE(window.Window(), nullptr);
  EXPECT_EQ(LabelText(window.PercentText()), "100%");
  EXPECT_TRUE(gtk_widget_get_sensitive(window.CloseButton()));
  EXPECT_TRUE(gtk_widget_has_focus(window.CloseButton()));
  // The confirmation closes it.
  EXPECT_TRUE(window.ShowOutcome(true));
  EXPECT_EQ(window.Window(), nullptr);
  // Once the window is closed, ShowOutcome has nothing to show and returns false.
  EXPECT_FALSE(window.ShowOutcome(true));
}

TEST_F(GtkProgressWindowTest, UnconfirmedUploadIsSaidAndTheWindowCloses) {
  progress.percent = 100.0;
  progress.finished = true;
  // Progress that is already finished lets Run return while its window remains.
  EXPECT_TRUE(window.Run(5, progress));
  ASSERT_NE(window.Window(), nullptr);
  Settle(window.Window());
  // Unlike a confirmed outcome, a refused one keeps the window open with "upload failed" and an
  // enabled Close.
  EXPECT_TRUE(window.ShowOutcome(false));
  ASSERT_NE(window.Window(), nullptr);
  EXPECT_EQ(LabelText(window.PercentText()), "upload failed");
  EXPECT_EQ(LabelText(window.SlotText()), "Upload Slot 5");
  EXPECT_TRUE(gtk_widget_get_sensitive(window.CloseButton()));
  gtk_button_clicked(GTK_BUTTON(window.CloseButton()));
  EXPECT_EQ(window.Window(), nullptr);
  // Closed before the answer: the caller says it another way.
  EXPECT_FALSE(window.ShowOutcome(false));
}

TEST_F(GtkProgressWindowTest, FailedWriterShowsUploadFailedAndEnablesClose) {
  std::string shown;
  // A failed writer shows "upload failed" in place of its 40 percent.
  window.onOpened = [this, &shown](GtkProgressWindow&) {
    progress.percent = 40.0;
    progress.failed = true;
    progress.finished = true;
    RepeatOnGtk(5, [this, &shown] {
      GtkProgressWindow& w = window;
      // Keeps waiting until the window has seen the failure and enabled Close.
      if (!gtk_widget_get_sensitive(w.CloseButton())) return true;
      shown = LabelText(w.PercentText());
      gtk_button_clicked(GTK_BUTTON(w.CloseButton()));
      return false;
    });
  };
  EXPECT_TRUE(window.Run(1, progress));
  EXPECT_EQ(shown, "upload failed");
}

}  // namespace
