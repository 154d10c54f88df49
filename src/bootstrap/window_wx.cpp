// The window with wxWidgets.

#include "bootstrap/window.hpp"

#include <wx/weakref.h>
#include <wx/wx.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace ostrelin::bootstrap {

namespace {

// Shows the bootstrap window with wxWidgets and runs its ticks from a one-shot timer. toolkit must
// come first, since it creates the application object that run and wake use. WxWindow passes its
// calls to a Frame that the toolkit owns, holding it by a weak reference and testing gone_ first,
// so updates after the window has closed do nothing. A tick that returns true starts the timer
// again, and wake queues a call on the loop's thread that restarts ticks that have ended.
class App : public wxApp {
  public:
    bool OnInit() override { return true; }
};

wxString text(const std::string& utf8) {
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

constexpr int WIDTH = 510;
constexpr int HEIGHT = 190;
constexpr int PADDING = 24;
constexpr int SPACING = 12;
constexpr int WRAP = 455;
constexpr int TICK_MS = 100;

class Frame : public wxFrame {
  public:
    explicit Frame(const std::string& status)
        : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8("Ostrelin FR — Quenvar"), wxDefaultPosition,
                  wxDefaultSize, wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
          timer_(this) {
        // Child windows and sizers are deleted along with their parents, so nothing here is
        // deleted by hand.
        panel_ = new wxPanel(this);
        auto* heading = new wxStaticText(panel_, wxID_ANY, "OSTRELIN FR");
        // Pango or the system picks a near face where Segoe UI is missing.
        heading->SetFont(wxFont(wxFontInfo(20).Bold().FaceName("Segoe UI")));
        status_ = new wxStaticText(panel_, wxID_ANY, wxEmptyString);
        bar_ = new wxGauge(panel_, wxID_ANY, 100);

        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(heading, 0, wxALIGN_LEFT);
        column->Add(status_, 0, wxALIGN_LEFT | wxTOP | wxBOTTOM, SPACING);
        column->Add(bar_, 0, wxEXPAND);
        auto* outer = new wxBoxSizer(wxVERTICAL);
        outer->Add(column, 1, wxEXPAND | wxALL, PADDING);
        panel_->SetSizer(outer);

        show(status);
        SetClientSize(WIDTH, HEIGHT);
        // Equal minimum and maximum sizes fix the window's size.
        SetSizeHints(GetSize(), GetSize());
        Centre();

        Bind(wxEVT_TIMER, &Frame::on_timer, this);
        Bind(wxEVT_CLOSE_WINDOW, &Frame::on_close, this);
    }

    void show(const std::string& status) {
        status_->SetLabelText(text(status));
        // Wrap puts line breaks into the label itself, so it must follow each new text; Layout
        // then moves the bar to suit the new height.
        status_->Wrap(WRAP);
        panel_->Layout();
    }

    void fill(double percent) {
        bar_->SetValue(static_cast<int>(std::lround(std::clamp(percent, 0.0, 100.0))));
    }

    void ticks(std::function<bool()> tick) {
        tick_ = std::move(tick);
        timer_.StartOnce(TICK_MS);
    }

    // Ticks again unless they are still going.
    void wake() {
        // A running timer means the next tick is already due.
        if (gone_ || !tick_ || timer_.IsRunning()) return;
        on_tick();
    }

    // Destroy deletes the frame later, from the event loop, so a tick that calls this can still
    // return into the frame. gone_ is set first and makes a second call do nothing.
    void end() {
        if (gone_) return;
        gone_ = true;
        timer_.Stop();
        Destroy();
    }

    bool gone() const { return gone_; }

  private:
    void on_timer(wxTimerEvent&) { on_tick(); }

    void on_tick() {
        // gone_ is tested again after tick_, which may have ended the window; the timer must not
        // start then.
        if (!gone_ && tick_ && tick_() && !gone_) timer_.StartOnce(TICK_MS);
    }

    // Closing by the user takes the same path as destroy, so gone_ is set either way.
    void on_close(wxCloseEvent&) { end(); }

    wxPanel* panel_ = nullptr;
    wxStaticText* status_ = nullptr;
    wxGauge* bar_ = nullptr;
    wxTimer timer_;
    std::function<bool()> tick_;
    bool gone_ = false;
};

class WxWindow : public Window {
  public:
    explicit WxWindow(const std::string& status) : frame_(new Frame(status)) { frame_->Show(); }

    void status(const std::string& text) override {
        if (shown()) frame_->show(text);
    }
    void progress(double percent) override {
        if (shown()) frame_->fill(percent);
    }
    void hide() override {
        if (shown()) frame_->Hide();
    }
    void destroy() override {
        if (shown()) frame_->end();
    }
    void error(const std::string& message) override {
        wxMessageBox(text(message), text(TITLE), wxOK | wxICON_ERROR,
                     shown() ? frame_.get() : nullptr);
    }
    void run(std::function<bool()> tick) override {
        if (!shown()) return;
        frame_->ticks(std::move(tick));
        // Returns once the frame, the last top-level window, has been deleted.
        wxTheApp->OnRun();
    }
    void wake() override {
        // The application outlives every window; the frame is asked after
        // on the loop's thread, where it may have gone meanwhile.
        wxTheApp->CallAfter([this] {
            if (shown()) frame_->wake();
        });
    }

  private:
    // Not destroyed yet (by destroy or by the user closing it).
    bool shown() const { return frame_ && !frame_->gone(); }

    // The toolkit owns and deletes the frame; the reference turns null then.
    wxWeakRef<Frame> frame_;
};

} // namespace

} // namespace ostrelin::bootstrap

// Tells wxEntryStart which application class to create, while the program keeps its own main.
wxIMPLEMENT_APP_NO_MAIN(ostrelin::bootstrap::App);

namespace ostrelin::bootstrap {

void toolkit(int& argc, char** argv) {
    if (!wxEntryStart(argc, argv)) throw std::runtime_error("cannot start the window toolkit");
    // wxEntryStart creates the application but does not call its OnInit.
    wxTheApp->CallOnInit();
}

void information(const std::string& message) {
    wxMessageBox(text(message), text(TITLE), wxOK | wxICON_INFORMATION);
}

void error(const std::string& message) {
    wxMessageBox(text(message), text(TITLE), wxOK | wxICON_ERROR);
}

std::unique_ptr<Window> open(const std::string& status) {
    return std::make_unique<WxWindow>(status);
}

} // namespace ostrelin::bootstrap
