#include "platform/ProfileFile.h"

#include "logic/UserError.h"
#include "platform/SaveFile.h"

#include <QFile>
#include <QFileInfo>

// Header-only use of SimpleIni: its char flavour needs no conversion library, and Debian's
// header only carries the member definitions when asked for them.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace platform {

namespace {

bool isCommentLine(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && (line[first] == ';' || line[first] == '#');
}

bool isBlankLine(std::string_view line)
{
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// SimpleIni keeps a comment by tying it to the section or key below it, so comment lines after
// the last entry have nothing to belong to and would be lost on save. They are kept aside here
// and written back at the end. A file of comments alone is kept whole by SimpleIni already.
std::string commentsAfterLastEntry(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::size_t tailStart = lines.size();
    while (tailStart > 0 && (isBlankLine(lines[tailStart - 1]) || isCommentLine(lines[tailStart - 1])))
        --tailStart;
    if (tailStart == 0)
        return {};

    std::string comments;
    for (std::size_t i = tailStart; i < lines.size(); ++i) {
        if (isCommentLine(lines[i]))
            comments.append(lines[i]).append("\n");
    }
    return comments;
}

// A line that opens a section name and never closes it is no section line. SimpleIni would run
// the name on over the following lines, up to the next "]", and write that name back with its
// line breaks, so the file changed again at every save. It is dropped like any other line that is
// neither a section, a key=value nor a comment.
void dropUnclosedSectionLines(std::string& text)
{
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t start = 0; start < text.size();) {
        // SimpleIni ends a line at a lone CR too.
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        std::string_view line(text.data() + start, end - start);
        if (start == 0 && line.starts_with("\xEF\xBB\xBF"))
            line.remove_prefix(3);  // the UTF-8 signature
        const std::size_t first = line.find_first_not_of(" \t");
        const bool unclosed = first != std::string_view::npos && line[first] == '['
            && line.find(']', first) == std::string_view::npos;
        if (!unclosed)
            kept.append(text, start, std::min(end + 1, text.size()) - start);
        start = end + 1;
    }
    text = std::move(kept);
}

std::string withCrLf(const std::string& text)
{
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            converted += '\r';
        converted += c;
    }
    return converted;
}

}  // namespace

struct ProfileFile::Document {
    CSimpleIniA ini;  // ignores case in section and key names (CSimpleIniCaseA would not)
    bool existedUnreadable = false;
    bool crLf = true;
    std::string trailingComments;  // with LF breaks, as SimpleIni writes
};

ProfileFile::ProfileFile(QString path) : path_(std::move(path)), document_(std::make_unique<Document>())
{
    document_->ini.SetSpaces(false);  // "key=value", as Windows writes it

    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        document_->existedUnreadable = QFileInfo::exists(path_);
        return;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        document_->existedUnreadable = true;
        return;
    }
    std::string text = bytes.toStdString();
    dropUnclosedSectionLines(text);
    if (document_->ini.LoadData(text) < 0) {
        document_->existedUnreadable = true;
        return;
    }
    document_->crLf = text.empty() || text.find("\r\n") != std::string::npos;
    std::erase(text, '\r');
    document_->trailingComments = commentsAfterLastEntry(text);
}

ProfileFile::~ProfileFile() = default;

std::string ProfileFile::readString(const std::string& section, const std::string& key,
                                    const std::string& fallback) const
{
    const char* value = document_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    return value ? std::string(value) : fallback;
}

void ProfileFile::writeString(const std::string& section, const std::string& key, const std::string& value)
{
    document_->ini.SetValue(section.c_str(), key.c_str(), value.c_str());
}

void ProfileFile::save() const
{
    const std::string failure = QFileInfo(path_).absoluteFilePath().toStdString() + " に書き込めません";
    if (document_->existedUnreadable)
        throw UserError(failure);

    std::string text;
    // A file read with a UTF-8 signature is written with one; IsUnicode() tells it was there.
    if (document_->ini.Save(text, document_->ini.IsUnicode()) < 0)
        throw UserError(failure);
    text += document_->trailingComments;
    if (document_->crLf)
        text = withCrLf(text);
    if (!saveFileAtomically(path_, QByteArray::fromStdString(text)))
        throw UserError(failure);
}

}  // namespace platform
