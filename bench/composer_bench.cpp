// The composer with a 10000-character draft: one keystroke at its end, from the key event to
// the composer's repainted frame; the draft written in paragraphs, and as one paragraph.
#include "bench/support/widget_bench.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"

#include <QImage>
#include <QKeyEvent>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <string>

namespace pomeli {
namespace {

constexpr int width = 800;
constexpr std::size_t draft_chars = 10000;

// Words and, with `breaks`, the odd line break, as a long message is written; without them the
// draft is one paragraph, laid out again whole at every keystroke.
std::string long_draft(bool breaks) {
    std::string text;
    const std::string words[] = {"il ",    "composer ", "scrive ", "una ",     "bozza ",
                                 "lunga ", "con ",      "parole ", "diverse, "};
    for (std::size_t i = 0; text.size() < draft_chars; ++i) {
        text += words[i % std::size(words)];
        if (breaks && i % 40 == 39)
            text.back() = '\n';
    }
    text.resize(draft_chars);
    return text;
}

void BM_KeystrokeLongDraft(benchmark::State& bench) {
    using namespace composer_view;
    ComposerView view =
        create_composer_view(domain::RoomKey{"!stanza:example.org", 1}, default_palette(), true);
    view.buffer.text = long_draft(bench.range(0) != 0);
    view.buffer.selection = ComposerRange{draft_chars, draft_chars};
    bump_send_generation(view);
    QWidget owner;
    owner.resize(width, 200);
    auto* composer = new ComposerWidget(&owner);
    composer->set_view(&view);
    owner.show();
    focus_composer(view);
    composer->render();
    composer->setGeometry(0, 200 - composer->height_for(width), width, composer->height_for(width));
    QImage frame(width, 200, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&frame);
        owner.render(&painter);
    }
    // A letter and then its deletion, so the draft stays at its length and every step edits it.
    bool letter = true;
    for (auto _ : bench) {
        QKeyEvent key(QEvent::KeyPress, letter ? Qt::Key_A : Qt::Key_Backspace, Qt::NoModifier,
                      letter ? QStringLiteral("a") : QString());
        QApplication::sendEvent(&composer->editor(), &key);
        letter = !letter;
        QPainter painter(&frame);
        owner.render(&painter);
        benchmark::DoNotOptimize(frame.bits());
    }
    bench.counters["draft_bytes"] = static_cast<double>(view.buffer.text.size());
    bench.SetLabel(bench.range(0) != 0 ? "paragraphs of about 250 characters" : "one paragraph");
}
BENCHMARK(BM_KeystrokeLongDraft)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
