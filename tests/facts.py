"""What the tests expect of korvantis and of the pages it drives, written once.

The locators, console texts and questions are literal copies of what the
module must use, not read from its sources: a test compares the module's
behaviour with these values, so a wrong character on either side fails it.
"""

# The ChromeDriver the browser tests start, and the first bytes of the price
# history (a byte-order mark, so that Excel reads it as UTF-8, and the
# header): both are shared with the scripts and the benchmarks.
from testkit.browser import CHROMEDRIVER  # noqa: F401
from testkit.histories import EARLIER_HISTORY_HEADER, HISTORY_HEADER  # noqa: F401

# A listings address where nothing listens (port 9 is discard): for tests in
# which no page is really opened.
OFFLINE_LISTINGS_URL = "http://127.0.0.1:9/zh/listings/onsale"

# The listings of the local marketplace's default shop.
DEFAULT_LISTINGS = [
    {"id": "a1", "title": "Dragon Egg", "price": 10.0},
    {"id": "a2", "title": "Golden dragon egg", "price": 25.0},
    {"id": "a3", "title": "Dragon Egg", "price": 12.5},
    {"id": "a4", "title": "Dragon Egg x2", "price": 18.0},
    {"id": "a5", "title": "Phoenix Feather", "price": 7.0},
    {"id": "a6", "title": "Shadow Blade", "price": 30.0},
]

# Listings on result pages of two: "Dragon Egg" has an exact title on pages 1
# and 3 but not 2, "Phoenix Feather" on pages 1 and 2.
PAGED_PAGE_SIZE = 2
PAGED_LISTINGS = [
    {"id": "egg1", "title": "Dragon Egg", "price": 10.0},  # "Dragon Egg": page 1
    {"id": "egg-gold", "title": "Golden dragon egg", "price": 25.0},
    {"id": "egg-x2", "title": "Dragon Egg x2", "price": 18.0},  # page 2: no exact title
    {"id": "eggs", "title": "Dragon Eggs", "price": 11.0},
    {"id": "egg2", "title": "Dragon Egg", "price": 12.0},  # page 3
    {"id": "egg3", "title": "Dragon Egg", "price": 13.0},
    {"id": "feather1", "title": "Phoenix Feather", "price": 7.0},  # "Phoenix Feather": page 1
    {"id": "feather-fan", "title": "Phoenix Feather Fan", "price": 9.0},
    {"id": "feather2", "title": "Phoenix Feather", "price": 7.5},  # page 2
]

# ---------------------------------------------------------------------------
# The listings page, as the repricer relies on it.

SEARCH_BOX = '//form[@class="form-inline"]/div/input'
ITEM_LIST_CHILDREN = '//div[@class="item-list"]/div'
TITLE = './div[3]/div/div/h4[@class="name"]/a'
CHECKBOX = "./div[1]/input"
LISTING_PRICE = './div[4]/span[@class="price"]'
BULK_BUTTON = '//div[@class="d-none d-md-inline-block col-md-4 buttons"]/button[1]'
NEW_PRICE_OPTION = '//input[@value="new_price"]'
PRICE_FIELD = '//input[@placeholder="New Price"]'
CONFIRM_BUTTON = '//div[@class="row text-left buttons"]/button[1]'
DIALOG = '//div[@id="listings-bulk-change-price-dialog"]'
READY_MARKER = "//footer/div[last()]"
NEXT_ITEM = '//ul[@class="pager"]/li[2]'
NEXT_LINK = '//ul[@class="pager"]/li[2]/a'

# In the page source only when a search shows at least one listing.
RESULT_MARKER = "item-detail"
# In the pager's position text ("1/3页") only when a result has several pages.
PAGE_WORD = "页"
# The style of a ready marker once the page is ready, and of a closed dialog.
HIDDEN = "display: none;"
# The style of a ready marker while the page is busy, and of an open dialog.
SHOWN = "display: block;"
CLICK_SCRIPT = "arguments[0].click();"
# The page-ready wait's rhythm: it pauses 0.6 s after every unsuccessful poll
# and reloads the page at these unsuccessful polls (its first load gets 7
# polls, each later load twice the polls of the one before); its 100th
# unsuccessful poll ends the wait.
READY_PAUSE = 0.6
RELOAD_POLLS = (7, 21, 49)
READY_POLL_LIMIT = 100

# ---------------------------------------------------------------------------
# The console.

# Lines of a pass: a row's outcome, or the next result page opened.
NOT_FOUND_TEXT = "没有该商品:"
NO_EXACT_TITLE_TEXT = "所有页都没有该商品:"
NEXT_PAGE_TEXT = "下一页"
BAD_SIGN_TEXT = "sign标记错误！！"
BAD_PRICE_TEXT = "价格数据错误！！"
GIVEN_UP_TEXT = "多次尝试失败，跳过该商品:"
# A row's failed attempt, at once, with the name and the reason.
ATTEMPT_FAILED_TEXT = "本次尝试失败:"
# At the start of a pass, for a name on more than one row: the name and the rows.
REPEATED_NAME_TEXT = "同名商品出现在多行:"
# A bulk change confirmed but its dialog not seen to close: the item, the
# price typed and why.
UNCONFIRMED_TEXT = "改价已提交但未见完成，本轮不再改价:"
WRITE_FAILED_TEXT = "结果文件写入失败:"
# The result workbook written elsewhere after its last write failed.
SAVED_INSTEAD_TEXT = "结果已另存为:"
# The price history: a file of another kind in its place, or one that cannot
# be written now; the lines wait in memory either way.
HISTORY_FOREIGN_TEXT = "该文件不是价格历史，记录暂存内存:"
HISTORY_UNWRITABLE_TEXT = "价格历史暂时无法写入，记录暂存内存:"
# The pass ended before its first row: the browser shows another page (its
# address and title fill the braces), or the listings page lacks its search box.
NOT_ON_LISTINGS_TEXT = "not on the listings page: the browser shows {} ({}); is it signed in?"
NO_SEARCH_BOX_TEXT = "the listings page has no search box: has the page changed?"
# The listings page, with its search box, shows at another address (that
# address and the one set): worked there, and said the first time a pass
# meets it.
LISTINGS_ELSEWHERE_TEXT = ("the listings page shows at {}, not at {}; korvantis works it there "
                           "(KORVANTIS_LISTINGS_URL may name the new address)")
# The listings page shows on another site than the one set (the address shown
# and the one set): the pass ends before a price is typed there.
LISTINGS_OFF_SITE_TEXT = ("the listings page shows at {}, on another site than {}; korvantis "
                          "changes no price there: if it is the marketplace's page, set "
                          "KORVANTIS_LISTINGS_URL to it")
# Rows given up one after another for the same kind of error ended the pass:
# the line names the kind and the number of rows.
STOPPED_EARLY_TEXT = "同类错误连续放弃多个商品，本轮提前结束:"
GIVEN_UP_IN_A_ROW = 3
# The page kept as evidence (the screenshot's and the HTML's paths), in this
# folder beside the result workbook; or why it could not be.
EVIDENCE_TEXT = "页面已保存:"
EVIDENCE_FAILED_TEXT = "页面保存失败:"
EVIDENCE_FOLDER = "korvantis-evidence"
# The folder keeps this many of its newest files (a page is two of them).
EVIDENCE_FILES_KEPT = 60
# main's line at the end of each cycle, and an alert that could not be sent.
SUMMARY_TEXT = "本轮小结:"
SEND_FAILED_TEXT = "提醒发送失败:"
# An alert that some of the addresses took and others did not: the title,
# then "sent to: ..." and "not sent to: ...".
PARTLY_SENT_TEXT = "提醒仅部分送达:"
HEARTBEAT_FAILED_TEXT = "心跳发送失败:"
# start's lines before and after its pass.
BEGIN_TEXT = "Begin-----------------------"
FINISH_TEXT = "Finish-----------------------共耗时"
# start's line after the begin line when the pass only computes the prices.
DRY_RUN_TEXT = "试运行：本轮只计算，不会修改任何价格"
# No browser answers at the port (the address and the port fill the braces):
# said at once, as a ConnectionError, and alone in a failed-cycle report.
NO_CHROME_TEXT = ("no Chrome is listening on 127.0.0.1:{0}; start it with: korvantis chrome "
                  "--port {0} (or: chrome --remote-debugging-port={0}) and sign in")
# A ChromeDriver the browser rejects for its version: the driver's version, its
# file and the browser's version; then either the driver used from then on, or
# what to do (the browser's major version, then one of the two ways out).
REJECTED_DRIVER_TEXT = "ChromeDriver {} ({}) does not drive this Chrome {}; "
REPLACED_DRIVER_TEXT = ("korvantis uses Selenium Manager's ChromeDriver ({}) from now on; "
                        "delete the old one")
PUT_MATCHING_DRIVER_TEXT = ("put the ChromeDriver of Chrome {} in its place "
                            "(https://googlechromelabs.github.io/chrome-for-testing/)")
CLEAR_SETTING_TEXT = ", or clear KORVANTIS_CHROMEDRIVER so that Selenium finds the matching one"
UPGRADE_SELENIUM_TEXT = ", or install selenium 4.6 or later, which finds the matching one itself"
DELETE_FOUND_DRIVER_TEXT = ", or delete it so that Selenium Manager finds the matching one"
# main's line for a scheduled cycle that failed while it keeps going.
CYCLE_FAILED_TEXT = "本轮出错，等待下一轮:"
# main's questions, in the order it asks them.
PATH_QUESTION = "price.xlsx路径："
INTERVAL_QUESTION = "每轮时间间隔（分钟）："
PORT_QUESTION = "谷歌端口号："
QUESTIONS = [PATH_QUESTION, INTERVAL_QUESTION, PORT_QUESTION]
# main's refusal of an interval below one minute or above a year (525600
# minutes), for the interval it read.
LONGEST_INTERVAL = 525600
INTERVAL_REFUSAL = "the interval must be a whole number of minutes from 1 to 525600 (a year), not {}"

# ---------------------------------------------------------------------------
# The workbooks.

PRICE_COLUMNS = ["name", "price", "sign", "floating"]
# The columns main1 adds to the work table and the result workbook.
DERIVED_COLUMNS = ["price1", "price2", "sign2", "modified"]
RESULT_COLUMNS = PRICE_COLUMNS + DERIVED_COLUMNS
# The price history: its file name beside the result workbook and its columns
# (its first bytes, HISTORY_HEADER, are imported above).
HISTORY_NAME = "korvantis-history.csv"
HISTORY_COLUMNS = ["time", "cycle", "item", "outcome", "page", "listings", "low", "high",
                   "price", "detail", "was"]

# ---------------------------------------------------------------------------
# The module's functions.

# The parameters of each function, in order.
PARAMETERS = {
    "init": ("start_url", "domain", "chromedriver_path", "chrome_port"),
    "get_res": ("pic_wait", "start_url", "s_date", "e_date", "df", "key_words", "res_path",
                "a_list_num", "domain", "driver", "handles"),
    "start": ("pic_wait", "s_date", "e_date", "df", "key_words", "res_path", "a_list_num",
              "domain", "chromedriver_path", "chrome_port"),
    "main1": ("file_path", "chrome_port"),
    "main": (),
}

# The file name of the module's own traceback entries.
SOURCE_FILE = "korvantis.cpp"
# The lines of those entries: each tells which step of the function failed.
BINDING_STEP = 1  # in every function
MAIN_INTERVAL_STEP, MAIN_SLEEP_STEP, MAIN_PORT_STEP = 4, 9, 10
MAIN1_READ_STEP, MAIN1_PRICE2_STEP, MAIN1_SETTINGS_STEP, MAIN1_START_STEP = 2, 4, 7, 9
INIT_DEBUGGER_ADDRESS_STEP, INIT_SESSION_STEP = 4, 5
START_ATTACH_STEP, START_PASS_STEP = 3, 6
GET_RES_COUNT_STEP, GET_RES_FINAL_WRITE_STEP = 2, 5

# ---------------------------------------------------------------------------
# The korvantis command.

# Its exit codes, one meaning each.
EXIT_BROWSER_FAILED, EXIT_USAGE, EXIT_REFUSED, EXIT_CYCLE_FAILED = 1, 2, 3, 4
EXIT_INTERRUPTED, EXIT_TERMINATED = 130, 143
# What its two commands write before a refusal or a failure, on standard error.
RUN_PREFIX, CHROME_PREFIX = "korvantis run: ", "korvantis chrome: "
# The files that start the browser and then korvantis at logon on each system.
LOGON_FILES = {
    "linux": "contrib/linux/korvantis.service",
    "macos": "contrib/macos/com.korvantis.repricer.plist",
    "windows": "contrib/windows/korvantis-logon.cmd",
}
