// Everything the repricing engine knows about the marketplace's listings
// page, in one place: XPath locators, page texts, console texts, pauses and
// the limits of the waits. Pauses are in seconds.
#pragma once

namespace korvantis::page {

// A sign-in page's password field: a browser whose session expired.
inline constexpr const char* kPasswordField = "//input[@type=\"password\"]";

// Search form and result list.
inline constexpr const char* kSearchBox = "//form[@class=\"form-inline\"]/div/input";
inline constexpr const char* kItemListChildren = "//div[@class=\"item-list\"]/div";
// The item list's first child and its last two are not listings.
inline constexpr int kLeadingChildren = 1;
inline constexpr int kTrailingChildren = 2;
inline constexpr const char* kListingTitle = "./div[3]/div/div/h4[@class=\"name\"]/a";
inline constexpr const char* kListingCheckbox = "./div[1]/input";
// The price a listing entry shows, such as "¥12.50".
inline constexpr const char* kListingPrice = "./div[4]/span[@class=\"price\"]";
// Present in the page source only when the search shows at least one listing.
inline constexpr const char* kResultMarker = "item-detail";

// Bulk change-price dialog.
inline constexpr const char* kBulkChangeButton =
    "//div[@class=\"d-none d-md-inline-block col-md-4 buttons\"]/button[1]";
inline constexpr const char* kNewPriceOption = "//input[@value=\"new_price\"]";
inline constexpr const char* kPriceField = "//input[@placeholder=\"New Price\"]";
inline constexpr const char* kConfirmButton = "//div[@class=\"row text-left buttons\"]/button[1]";
inline constexpr const char* kDialog = "//div[@id=\"listings-bulk-change-price-dialog\"]";

// Readiness and paging.
inline constexpr const char* kReadyMarker = "//footer/div[last()]";
inline constexpr const char* kHiddenStyle = "display: none;";
inline constexpr const char* kPageWord = "页";
inline constexpr const char* kNextPageItem = "//ul[@class=\"pager\"]/li[2]";
inline constexpr const char* kNextPageLink = "//ul[@class=\"pager\"]/li[2]/a";
inline constexpr const char* kLinkEnd = "</a>";

// The least price the band may give: a cent, so "0.00" is never typed.
inline constexpr double kLeastPrice = 0.01;

// Every click is a script click.
inline constexpr const char* kClickScript = "arguments[0].click();";

// Console texts.
inline constexpr const char* kBadSignText = "sign标记错误！！";
inline constexpr const char* kBadPriceText = "价格数据错误！！";
inline constexpr const char* kNotFoundText = "没有该商品:";
inline constexpr const char* kNextPageText = "下一页";
inline constexpr const char* kNoExactTitleText = "所有页都没有该商品:";
inline constexpr const char* kGivenUpText = "多次尝试失败，跳过该商品:";
// A row's attempt failed, with the reason; it is tried again in the next
// sweep until its attempts are used up.
inline constexpr const char* kAttemptFailedText = "本次尝试失败:";
// At the start of a pass: an item name on more than one row, and on how many.
inline constexpr const char* kRepeatedNameText = "同名商品出现在多行:";
// A bulk change confirmed but not seen through: the item, the price typed and why.
inline constexpr const char* kUnconfirmedText = "改价已提交但未见完成，本轮不再改价:";
// A write of the result workbook failed: the file and why.
inline constexpr const char* kWriteFailedText = "结果文件写入失败:";
// The result workbook could not be written at the end of the pass: where the
// table was saved instead.
inline constexpr const char* kSavedInsteadText = "结果已另存为:";

// The pass cannot go on: the browser was sent away from the listings page
// (the address it shows and the page's title fill the braces), or the page
// has no search box.
inline constexpr const char* kNotOnListingsPageText =
    "not on the listings page: the browser shows {} ({}); is it signed in?";
// The listings page shows at another address (the braces: that address and
// the one set); the pass works it there, and says so once.
inline constexpr const char* kListingsElsewhereText =
    "the listings page shows at {}, not at {}; korvantis works it there "
    "(KORVANTIS_LISTINGS_URL may name the new address)";
// The listings page shows on another site than the one set (the braces: the
// address shown and the one set): the pass ends before a price is typed there.
inline constexpr const char* kListingsOffSiteText =
    "the listings page shows at {}, on another site than {}; korvantis changes no price there: "
    "if it is the marketplace's page, set KORVANTIS_LISTINGS_URL to it";
inline constexpr const char* kNoSearchBoxText =
    "the listings page has no search box: has the page changed?";
// Rows given up one after another for the same kind of error end the pass:
// the kind and how many.
inline constexpr const char* kStoppedEarlyText = "同类错误连续放弃多个商品，本轮提前结束:";

// Pauses of the search and the page scan.
inline constexpr double kPauseAfterOpeningPage = 4;
inline constexpr double kPauseAfterTyping = 1.5;
inline constexpr double kPauseAfterNotFound = 0.8;
inline constexpr double kPauseAfterTick = 0.3;
inline constexpr double kPauseAfterScan = 2;
// Pauses of the bulk price change.
inline constexpr double kPauseAfterOpeningDialog = 2;
inline constexpr double kPauseAfterChoosingOption = 0.5;
inline constexpr double kPauseAfterTypingPrice = 0.6;
inline constexpr double kPauseAfterConfirming = 1;
inline constexpr double kPauseWhileDialogOpen = 1;
// Pauses of the page-ready wait, paging and the end of a row.
inline constexpr double kPauseWhileNotReady = 0.6;
inline constexpr double kPauseBeforePageEnd = 2.5;
inline constexpr double kPauseAfterNextPage = 2;
inline constexpr double kPauseAfterNoExactTitle = 0.8;
inline constexpr double kPauseBeforeRepriced = 2;

// A result workbook that another program holds open is moved into place
// again after this pause, up to this many times in all.
inline constexpr double kPauseWhileHeld = 0.25;
inline constexpr int kMovesWhileHeld = 20;

// The page-ready wait reloads the page at the poll after this many failed
// ones, and each later load is given twice as many polls as the one before.
inline constexpr int kPollsBeforeReload = 6;
// Bounds of the waits: a page or dialog that never gets there ends the row's attempt.
inline constexpr int kReadyPollLimit = 100;
inline constexpr int kDialogLookLimit = 60;
// Attempts of one row in one pass before it is given up.
inline constexpr int kAttemptsPerRow = 3;
// Rows given up in a row for the same kind of error before the pass ends.
inline constexpr int kGivenUpInARow = 3;

}  // namespace korvantis::page
