// The demo client: what the bootstrap starts as "OstrelinClient.exe" in the
// demo deployment. It shows the version of the release it belongs to (the name
// of its version folder), creates the ready file once its window has been
// drawn, and ends when its window is closed. When OSTRELIN_DEMO_CLIENT_SECONDS
// holds a number, it also closes itself that many seconds after coming up, so
// that a demo without anyone at the screen goes on by itself.
//
//   OstrelinClient.exe --ready-file PATH
//
// It reports on its standard output what it did, for the demo script to check.

#include <wx/wx.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

wxString text(const std::string& utf8) {
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

std::string utf8(const fs::path& path) {
    std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// Seconds before closing by itself, or 0 to wait for the user.
int automatic_close() {
    const char* value = std::getenv("OSTRELIN_DEMO_CLIENT_SECONDS");
    if (!value) return 0;
    int seconds = std::atoi(value);
    return seconds > 0 ? seconds : 0;
}

// The window's content is drawn rather than laid out with labels, so that it
// looks the same whatever the fonts' metrics.
class Frame : public wxFrame {
  public:
    Frame(const std::string& version, const fs::path& folder, fs::path ready, int seconds)
        : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8("Ostrelin FR — client de démonstration"),
                  wxDefaultPosition, wxDefaultSize,
                  wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
          version_(version), ready_(std::move(ready)), seconds_(seconds), closer_(this) {
        lines_ = {
            {text("OSTRELIN FR"), wxFont(wxFontInfo(20).Bold()), 0},
            {text("Client de démonstration"), wxFont(wxFontInfo(11)), 4},
            {text("Version " + version), wxFont(wxFontInfo(30).Bold()), 18},
            {text("Installée dans " + utf8(folder)), wxFont(wxFontInfo(9)), 18},
            {text(seconds > 0
                      ? "Fermeture automatique dans " + std::to_string(seconds) + " secondes."
                      : "Fermez cette fenêtre pour continuer la démonstration."),
             wxFont(wxFontInfo(10)), 8},
        };
        panel_ = new wxPanel(this);
        panel_->SetBackgroundColour(wxColour(244, 241, 234));

        wxClientDC measure(panel_);
        wxCoord width = 0, height = 0;
        for (const auto& line : lines_) {
            measure.SetFont(line.font);
            wxSize extent = measure.GetTextExtent(line.words);
            width = std::max(width, extent.GetWidth());
            height += line.space + extent.GetHeight();
        }
        SetClientSize(std::max(width + 2 * PADDING, 560), height + 2 * PADDING + BAND);
        Centre();

        panel_->Bind(wxEVT_PAINT, &Frame::on_paint, this);
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Close(); });
        Bind(wxEVT_CLOSE_WINDOW, &Frame::on_close, this);
    }

  private:
    struct Line {
        wxString words;
        wxFont font;
        int space; // above the line
    };

    static constexpr int PADDING = 24;
    static constexpr int BAND = 8;

    void on_paint(wxPaintEvent&) {
        wxPaintDC dc(panel_);
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(wxColour(176, 58, 46)));
        dc.DrawRectangle(0, 0, panel_->GetClientSize().GetWidth(), BAND);
        dc.SetTextForeground(wxColour(40, 40, 40));
        int y = BAND + PADDING;
        for (const auto& line : lines_) {
            dc.SetFont(line.font);
            y += line.space;
            dc.DrawText(line.words, PADDING, y);
            y += dc.GetTextExtent(line.words).GetHeight();
        }
        // The first time the window is drawn it is up: then, and only then,
        // the bootstrap is told so.
        if (signalled_) return;
        signalled_ = true;
        std::ofstream(ready_) << "ready\n";
        std::cout << "demo client " << version_ << ": window shown, ready file created"
                  << std::endl;
        if (seconds_ > 0) closer_.StartOnce(seconds_ * 1000);
    }

    void on_close(wxCloseEvent&) {
        std::cout << "demo client " << version_ << ": window closed" << std::endl;
        Destroy();
    }

    wxPanel* panel_ = nullptr;
    std::vector<Line> lines_;
    std::string version_;
    fs::path ready_;
    int seconds_;
    wxTimer closer_;
    bool signalled_ = false;
};

class App : public wxApp {
  public:
    // No call to wxApp::OnInit: its command-line parser knows nothing of
    // --ready-file.
    bool OnInit() override {
        if (argc != 3 || argv[1] != "--ready-file") {
            std::cerr << "usage: OstrelinClient.exe --ready-file PATH\n";
            return false;
        }
        // The bootstrap starts the client by its full path, inside the folder
        // named after the release's version.
        fs::path executable = fs::absolute(fs::path(argv[0].utf8_string()));
        fs::path folder = executable.parent_path();
        std::string version = utf8(folder.filename());
        fs::path ready = fs::path(argv[2].utf8_string());
        auto* frame = new Frame(version, folder, ready, automatic_close());
        frame->Show();
        return true;
    }
};

} // namespace

wxIMPLEMENT_APP(App);
