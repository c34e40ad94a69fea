#pragma once

#include <QString>

#include <map>
#include <memory>
#include <string>

namespace platform {

// A Windows-style profile (INI) file: sections in brackets, key=value lines. Section and key
// names are matched without regard to case. Writing replaces that one entry, or adds it (and its
// section), and keeps the rest of the file.
class ProfileFile {
public:
    // Reads the file at `path`; a missing or unreadable file reads as empty.
    explicit ProfileFile(QString path);
    ~ProfileFile();

    // The value text of the key, or `fallback` when the section or key is missing.
    std::string readString(const std::string& section, const std::string& key,
                           const std::string& fallback = {}) const;
    void writeString(const std::string& section, const std::string& key, const std::string& value);

    // Writes the file back atomically, creating it when missing. Throws UserError
    // ("<path> に書き込めません") when it cannot; the file on disk is then unchanged.
    void save() const;

private:
    struct Document;
    QString path_;
    std::unique_ptr<Document> document_;
};

}  // namespace platform
