/*
 * Adapts the port entry and its list through three Qt hooks. The style shrinks check boxes and the
 * delegate shortens only the text being painted. The validator rewrites the entry's text and
 * cursor through singleLineText() and accepts the result, so no input is refused.
 */
#include "PortListWidgets.h"

#include <algorithm>

int PortItemStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight)
        return kPortItemHeight - 2;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

namespace {

qsizetype firstLineBreak(const QString& text)
{
    return std::find_if(text.cbegin(), text.cend(), [](QChar c) { return c == u'\r' || c == u'\n'; })
        - text.cbegin();
}

}  // namespace

FieldText singleLineText(FieldText edited)
{
    auto& [text, cursor] = edited;
    // Counted before the removal, while the cursor still refers to the old text.
    cursor -= int(text.left(cursor).count(QChar(u'\0')));
    text.remove(QChar(u'\0'));
    const qsizetype lineBreak = firstLineBreak(text);
    if (lineBreak == text.size())
        return edited;
    // Its first line stays, and so does the text that stood after the cursor, which held no break
    // before.
    QString after = text.mid(std::max<qsizetype>(cursor, lineBreak));
    // With the cursor at or before the break, `after` begins with the break and becomes empty
    // here.
    after.truncate(firstLineBreak(after));
    // Pasting "1\n2" into "8090" after "80" gives "801\n290" with cursor 5. The break is at 3 and
    // `after` is "90", so the result is "80190" with cursor 3.
    text.truncate(lineBreak);
    text += after;
    cursor = int(lineBreak);
    return edited;
}

QValidator::State SingleLineText::validate(QString& text, int& cursor) const
{
    FieldText shown = singleLineText({std::move(text), cursor});
    text = std::move(shown.text);
    cursor = shown.cursor;
    return Acceptable;
}

void ShortenedItemText::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    constexpr qsizetype kShownCharacters = 1024;
    if (option->text.size() > kShownCharacters) {
        qsizetype shown = kShownCharacters;
        if (option->text.at(shown - 1).isHighSurrogate())
            --shown;  // never half a character
        option->text = option->text.left(shown);
    }
}

