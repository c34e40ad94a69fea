/*
 * Builds each text afresh as a std::string on every call, with no state kept between calls, so
 * order does not matter. The messages about a file insert the given path unchanged, so it must
 * already be in the encoding of the text around it.
 */
#include "logic/UiTexts.h"

#include "Version.h"

namespace UiTexts {

// The version is joined to the name at compile time, so the macro must expand to a string literal,
// not a number.
std::string applicationTitle() { return "Corvatch v" CORVATCH_VERSION; }
// The space between name and version is an ideographic one (U+3000).
std::string aboutProductName() { return "Corvatch\u3000v" CORVATCH_VERSION; }

std::string stateColumnTitle() { return "状態"; }
std::string addressColumnTitle() { return "接続ＩＰアドレス"; }
std::string hostColumnTitle() { return "接続ホスト"; }
// Half-width katakana, unlike the full-width forms in the address title; the two widths are
// different characters and do not compare equal.
std::string localPortColumnTitle() { return "ﾛｰｶﾙﾎﾟｰﾄ"; }
std::string remotePortColumnTitle() { return "相手ポート"; }
std::string newConnectionState() { return "新規接続"; }
std::string ongoingConnectionState() { return "接続中"; }

std::string copyAddressMenuItem() { return "選択ＩＰアドレスをコピー"; }
std::string copyHostMenuItem() { return "選択ホスト名をコピー"; }

std::string portModePanelDescription() { return "ポートの選択"; }
std::string surveyStatePanelDescription() { return "調査の状況"; }
std::string connectionCountsPanelDescription() { return "接続数"; }
std::string surveyCountPanelDescription() { return "調査回数"; }

std::string portAlreadyListedCaption() { return "既に登録されています。"; }
std::string alreadyRunningText() { return "Corvatchは既に実行されています！"; }

std::string portListUnreadable(const std::string& path) { return "ファイル " + path + " は開けません"; }
std::string settingsUnwritable(const std::string& path) { return path + " に書き込めません"; }
std::string portListUncreatable(const std::string& path) { return "ファイル " + path + " を作成できません"; }
std::string settingsEncodingUnknown(const std::string& path)
{
    return path + " に書き込めません。NUL 文字を含み、文字コードを判別できません。"
                  "NUL 文字を取り除くか、UTF-16 のファイルには BOM を付けるか、このファイルを削除してください";
}
std::string settingsTooLarge(const std::string& path, int largestMiB)
{
    // The limit appears as plain digits: 16 gives "16 MiB まで".
    return path + " に書き込めません。ファイルが大きすぎます（" + std::to_string(largestMiB)
        + " MiB まで）。小さくするか、このファイルを削除してください";
}

}  // namespace UiTexts
