/*
 * Pins the program's fixed texts by comparing what each UiTexts function returns with a literal
 * written out here. The table is built first, calling every function once, and the texts slot then
 * compares one row at a time, so a changed text fails under its own row name. A deliberate change
 * of wording therefore has to be made here as well.
 */
#include "logic/UiTexts.h"

#include "Version.h"

#include <QTest>

// Every fixed text the program shows outside its status bar, character for character: half-width
// katakana, full-width letters and the ideographic space count.
class UiTextsTest : public QObject {
    Q_OBJECT
private slots:
    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Takes the returned bytes as UTF-8, so a text in another encoding fails its row just as a
        // wrong character would.
        const auto row = [](const char* name, const std::string& text, const QString& expected) {
            QTest::newRow(name) << QString::fromStdString(text) << expected;
        };
        // Adjacent literals are joined at compile time, so CORVATCH_VERSION has to expand to a
        // string literal. The expected title then follows a change of version without an edit
        // here.
        row("application title: name, ASCII space, v and the project version",
            UiTexts::applicationTitle(), QStringLiteral("Corvatch v" CORVATCH_VERSION));
        row("About box product line: an ideographic space before the version",
            UiTexts::aboutProductName(), QStringLiteral("Corvatch\u3000v" CORVATCH_VERSION));
        row("state column title", UiTexts::stateColumnTitle(), QStringLiteral("状態"));
        row("address column title: full-width ＩＰ", UiTexts::addressColumnTitle(),
            QStringLiteral("接続ＩＰアドレス"));
        row("host column title", UiTexts::hostColumnTitle(), QStringLiteral("接続ホスト"));
        // Given as escapes because half-width katakana are easily mistaken for full-width ones in
        // an editor. In half-width form the sound mark U+FF9F is a character of its own after
        // U+FF8E, which makes eight characters in all.
        row("local port column title: half-width katakana", UiTexts::localPortColumnTitle(),
            QStringLiteral("\uFF9B\uFF70\uFF76\uFF99\uFF8E\uFF9F\uFF70\uFF84"));
        row("remote port column title", UiTexts::remotePortColumnTitle(), QStringLiteral("相手ポート"));
        row("new connection state", UiTexts::newConnectionState(), QStringLiteral("新規接続"));
        row("ongoing connection state", UiTexts::ongoingConnectionState(), QStringLiteral("接続中"));
        row("copy address menu item: full-width ＩＰ", UiTexts::copyAddressMenuItem(),
            QStringLiteral("選択ＩＰアドレスをコピー"));
        row("copy host menu item", UiTexts::copyHostMenuItem(), QStringLiteral("選択ホスト名をコピー"));
        row("panel 0 description", UiTexts::portModePanelDescription(), QStringLiteral("ポートの選択"));
        row("panel 1 description", UiTexts::surveyStatePanelDescription(), QStringLiteral("調査の状況"));
        row("panel 2 description", UiTexts::connectionCountsPanelDescription(), QStringLiteral("接続数"));
        row("panel 3 description", UiTexts::surveyCountPanelDescription(), QStringLiteral("調査回数"));
        row("duplicate port caption: ideographic full stop", UiTexts::portAlreadyListedCaption(),
            QStringLiteral("既に登録されています。"));
        row("already running: full-width exclamation mark", UiTexts::alreadyRunningText(),
            QStringLiteral("Corvatchは既に実行されています！"));
        // The path has a space of its own, which shows that it goes into the message as it is,
        // without quotes or escapes.
        row("port list unreadable: ASCII spaces around the path",
            UiTexts::portListUnreadable("/home/u/.config/a b.txt"),
            QStringLiteral("ファイル /home/u/.config/a b.txt は開けません"));
        row("settings unwritable: the path first", UiTexts::settingsUnwritable("/tmp/x.ini"),
            QStringLiteral("/tmp/x.ini に書き込めません"));
        row("port list uncreatable", UiTexts::portListUncreatable("/tmp/ports.txt"),
            QStringLiteral("ファイル /tmp/ports.txt を作成できません"));
    }
    void texts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // The comparison does not normalise, so full-width ＩＰ and ASCII IP count as different.
        QCOMPARE(text, expected);
    }
};

QTEST_APPLESS_MAIN(UiTextsTest)
#include "tst_ui_texts.moc"
