// The composer editor's text as laid out for painting: the draft paragraph by paragraph, each in
// blocks of whole lines, answering the model's questions about positions. Used by the
// composer's widget only.
#pragma once

#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QFont>
#include <QString>
#include <QTextLayout>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pomeli::composer_view {

// The editor's text: 14 px on a 20 px line.
inline constexpr int editor_line_px = 20;
QFont editor_font();

// The draft laid out paragraph by paragraph, each paragraph (the text between line breaks) in
// blocks of whole lines, each block a layout of its own: a keystroke lays out again only the
// blocks from the one it changed to the end of its paragraph, and no paragraph it did not
// touch. It answers the model's questions in byte offsets and in the text's own coordinates
// (the editor's content box, not scrolled).
class DraftLayout final : public ComposerTextLayout {
  public:
    // Whole lines of a paragraph: the characters [start, end) of the paragraph, laid out from
    // `start` with the text after them up to where the layout was cut, whose last, cut line is
    // not the block's.
    struct Block {
        int start = 0;
        int end = 0;
        int lines = 0; // the block's lines, the layout's first ones
        int top = 0;   // within the paragraph
        std::shared_ptr<const QTextLayout> layout;
    };
    struct Paragraph {
        int start = 0; // UTF-16 offset of its first character in the draft
        int length = 0;
        int top = 0;
        int height = 0;
        QString text;
        std::vector<Block> blocks;
    };

    // Lays `draft` out at `width`, taking what did not change from `before`. An empty draft
    // shows `placeholder`.
    DraftLayout(std::string_view draft, qreal width, const DraftLayout* before,
                const QString& placeholder);

    int height() const { return height_; }
    const std::vector<Paragraph>& paragraphs() const { return paragraphs_; }
    // The UTF-16 offset of byte `index` of the draft; none inside a character.
    std::optional<int> utf16_of(std::uint64_t index) const;

    std::optional<ComposerPoint> position_for_index(std::uint64_t index) const override;

    std::uint64_t index_for_point(ComposerPoint point) const override;

  private:
    // The last entry whose key is at most `value`, the first when there is none.
    template <class T, class V, class Key>
    static const T* find_by(const std::vector<T>& items, V value, Key key) {
        auto it = std::upper_bound(items.begin(), items.end(), value,
                                   [&](V v, const T& item) { return v < key(item); });
        return it == items.begin() ? &items.front() : &*std::prev(it);
    }

    static std::shared_ptr<QTextLayout> lay_out_text(const QString& text, qreal width);

    // Blocks of about this many characters; the text of a paragraph after its blocks' ends is
    // the only part a keystroke at its end lays out again.
    static constexpr int block_chars = 1024;

    void lay_out_paragraph(Paragraph& p, const Paragraph* old) const;

    Utf16Text map_;
    bool placeholder_;
    qreal width_ = 0;
    int height_ = 0;
    std::vector<Paragraph> paragraphs_;
};

} // namespace pomeli::composer_view
