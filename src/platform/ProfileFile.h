#pragma once

#include <QString>

#include <memory>
#include <string>

namespace platform {

// A Windows-style profile (INI) file: sections in brackets, key=value lines. Section and key
// names are matched without regard to (ASCII) case. Writing replaces that one entry, or adds it
// (and its section), and keeps the rest of the file: other sections and keys in their order,
// comments, a UTF-8 signature, and the file's line breaks (CR LF for a new file). Blank lines
// are laid out anew, and lines that are neither a section, a key=value nor a comment are
// dropped.
class ProfileFile {
public:
    // Reads the file at `path`. A missing file reads as empty. A file that exists but cannot be
    // read also reads as empty, and save() then refuses to overwrite it.
    explicit ProfileFile(QString path);
    ~ProfileFile();

    // The value text of the key with surrounding blanks removed, or `fallback` when the section
    // or key is missing.
    std::string readString(const std::string& section, const std::string& key,
                           const std::string& fallback = {}) const;
    void writeString(const std::string& section, const std::string& key, const std::string& value);

    // Writes the file back atomically, creating it when missing. Throws UserError
    // ("<full path> に書き込めません") when it cannot, or when the file existed but could not be
    // read; the file on disk is then unchanged.
    void save() const;

private:
    struct Document;
    QString path_;
    std::unique_ptr<Document> document_;
};

}  // namespace platform
