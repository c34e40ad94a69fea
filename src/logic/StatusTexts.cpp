/*
 * Builds the status bar's texts and divides the bar's width among its four panels.
 */
#include "logic/StatusTexts.h"

#include <algorithm>

namespace StatusTexts {

std::string surveying() { return "接続情報調査中．．．"; }
std::string surveyComplete() { return "接続情報調査完了"; }
std::string noConnection() { return "接続なし"; }
std::string tableUnreadable() { return "接続情報を取得できません"; }

// The last number is derived, so newOnes must not exceed listed: 12 listed with 3 new shows 12, 3
// and 9.
std::string connectionCounts(std::int32_t listed, std::int32_t newOnes)
{
    // One ASCII space before 接続, two before 接続中; the brackets and colons are full-width.
    return std::to_string(listed) + " 接続（新接続：" + std::to_string(newOnes) + "  接続中："
        + std::to_string(listed - newOnes) + "）";
}

std::string surveyCount(std::int32_t surveys) { return "調査回数 " + std::to_string(surveys); }

std::string portMode(bool allPorts)
{
    return allPorts ? "調査するポート：すべて" : "調査するポート：設定したポート";
}

}  // namespace StatusTexts

std::array<int, 4> statusPanelWidths(int statusBarWidth, const std::array<int, 4>& layoutWidths,
                                     const std::array<int, 4>& textWidths)
{
    std::array<int, 4> widths{};
    int others = 0;
    for (const int panel : {0, 2, 3}) {
        widths[panel] = std::max(layoutWidths[panel], textWidths[panel]);
        others += widths[panel];
    }
    // With the others taking 300, a bar of 500 leaves 200 here; a bar of 250 leaves 0, and the
    // widths then add up to more than the bar.
    widths[1] = std::max(0, statusBarWidth - others);
    return widths;
}
