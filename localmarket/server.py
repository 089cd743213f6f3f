"""Local marketplace: a seller's on-sale listings page with bulk price changes.

The listings page lives at ``/zh/listings/onsale`` and carries the markup a
repricer drives through a real browser: a search form, the item list with a
checkbox and a title per listing, a pager, the bulk change-price button and
dialog, and a ready marker in the footer that scripts hide once the page is
ready.  Listings, prices, the history of bulk changes and every tick or
untick of a listing's checkbox are kept in memory and exposed as JSON at
``/api/state``.

Faults can be switched on per run to exercise a client's error handling:

``ready_delay``
    seconds before the ready marker is hidden; ``None``: the clock never hides it.
``ready_after_looks``
    the ready marker reads busy at the first N looks after each load of the
    listings page and hidden from the (N+1)th on; ``None``: looks never hide
    it.  A look is a read of the marker's ``style`` property, which is what a
    WebDriver client's read of its ``style`` attribute does, so the page gets
    ready at a client's (N+1)th poll however long the polls take.  With both
    this and ``ready_delay`` set, whichever comes first hides the marker.
``dialog_never_closes``
    a confirmed bulk change is applied but the dialog stays open.
``reload_on_refusal``
    when the marketplace refuses a bulk change, the page shows the error and
    then reloads itself: the new page's dialog is closed, as on every load.
``missing``
    ``{element: count}`` leaves that element out of the next ``count``
    renders of the listings page (``-1``: every render).  Element names are
    listed in :data:`MISSABLE`.
``search_empty``
    the listings page shows no listing, whatever the query.
``sold_before_confirm``
    a list of listing ids sold, so gone from the shop, the moment a bulk
    change that names them arrives: the change is refused as one for unknown
    listings, and the dialog shows the error and stays open.
``signed_out``
    the seller's session has expired: the listings page redirects to the
    sign-in page ``/zh/login`` (as a marketplace does), which has no footer
    marker, no search form and no listings.
``sign_in_in_place``
    the listings address itself serves the sign-in page (status 200, no
    redirect), as a marketplace may for an expired session.
``sign_in_with_search``
    the sign-in page carries the site's search form in its header, as a
    marketplace's pages do: a client that takes the search box for the
    listings page would search a page that has none.
``listings_moved_to``
    a path, or a whole address on this server under another host name such as
    ``http://localhost:PORT/...`` (``None``: off): the listings address
    redirects there, keeping the query, and that path serves the listings
    page.
``renamed_classes``
    the listings page's layout changed: the search form, the item list and
    the pager carry other classes, so the locators written for the old
    layout match nothing; the footer's ready marker works as before.
``server_error_loads``
    the next N loads of the listings page answer HTTP 500 with an error page
    (no ready marker, no listings); later loads are served as usual.
``dialog_delay``
    seconds the marketplace takes to answer a bulk change it has already
    applied: the dialog stays open that long after the confirm.

Besides the faults, listings can come and go while a client works:
:meth:`Marketplace.add_listing`, :meth:`Marketplace.remove_listing` and
:meth:`Marketplace.rename_listing` change the shop at once (a buyer, the
seller in another tab).

Every listing price the marketplace changed is kept in its change log,
``changes``: one entry per listing and bulk change, in the order applied,
with ``seq`` (from 1), ``change`` (the bulk change's number, from 1), ``id``,
the listing's ``title`` at that moment, ``old`` and ``new`` prices, the
``price`` text as typed and the ``time``. Every rename is kept too, in
``renames``: ``id``, ``old`` and ``new`` title and ``time``.

A hook, ``Marketplace.on_bulk_price``, is called with no arguments each time
the marketplace has taken or refused a bulk change, before it answers the
page (``reset`` clears it): a test can kill the browser right after the
confirm.

HTTP endpoints:

``GET /zh/listings/onsale?q=WORDS&page=N``
    the listings page (every load counts in ``loads``)
``GET /zh/listings/ID``
    a listing's detail page
``GET /zh/login?next=PATH``
    the sign-in page
``GET /api/state``
    ``{"listings", "history", "changes", "renames", "ticks", "page_size", "faults", "loads"}``
``POST /api/bulk-price``
    ``{"mode": "new_price", "ids": [...], "price": "12.50"}``; 400 when refused
``POST /api/tick``
    ``{"id": "a1", "checked": true}``: the page's checkbox change handler
    reports every tick and untick; 400 for an unknown id
``POST /api/faults``
    ``{fault: value, ...}``, as :meth:`Marketplace.set_faults`
``POST /api/reset``
    ``{"seed": {...}?, "page_size": N?, fault: value, ...}``, as :meth:`Marketplace.reset`

In-process use::

    srv = serve({"page_size": 10, "listings": [{"id": "a1", "title": "Dragon Egg", "price": 10.0}]})
    srv.listings_url      # http://127.0.0.1:PORT/zh/listings/onsale
    srv.set_faults(ready_delay=None, ready_after_looks=3)
    srv.state()           # {"listings": [...], "history": [...], ...}
    srv.stop()

Command line::

    python -m localmarket.server --seed seed.json [--port N] [--page-size N]
"""

from __future__ import annotations

import argparse
import copy
import html
import ipaddress
import json
import math
import os
import signal
import sys
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlencode, urlsplit

LISTINGS_PATH = "/zh/listings/onsale"
LOGIN_PATH = "/zh/login"
LOGIN_TITLE = "登录 - Local Market"
DETAIL_PREFIX = "/zh/listings/"
DIALOG_ID = "listings-bulk-change-price-dialog"
BUTTON_GROUP_CLASS = "d-none d-md-inline-block col-md-4 buttons"
DEFAULT_PAGE_SIZE = 10

#: Elements the ``missing`` fault can leave out of the listings page.
MISSABLE = (
    "search_box",       # the text input of the search form
    "title",            # each listing's title heading
    "checkbox",         # each listing's checkbox
    "bulk_button",      # the button group holding the bulk change-price button
    "new_price",        # the "new price" radio option in the dialog
    "price_field",      # the price text input in the dialog
    "confirm",          # the dialog's button row (confirm and cancel)
    "dialog",           # the whole bulk change-price dialog
    "ready_marker",     # the footer's ready marker
    "pager_link_item",  # the pager's second item (the next-page link)
)

FAULT_DEFAULTS = {
    "ready_delay": 0.0,
    "ready_after_looks": None,
    "dialog_never_closes": False,
    "reload_on_refusal": False,
    "missing": {},
    "search_empty": False,
    "sold_before_confirm": [],
    "signed_out": False,
    "renamed_classes": False,
    "server_error_loads": 0,
    "dialog_delay": 0.0,
    "sign_in_in_place": False,
    "sign_in_with_search": False,
    "listings_moved_to": None,
}

_MAX_BODY = 1 << 20


class RequestError(ValueError):
    """A client request the marketplace refuses (answered with HTTP 400)."""


# ---------------------------------------------------------------------------
# Seed and fault validation


def load_seed(seed):
    """Return ``(listings, page_size)`` from a seed dict or a JSON file path.

    A seed looks like ``{"page_size": 10, "listings": [{"id": "a1",
    "title": "Dragon Egg", "price": 10.0}, ...]}``; ``page_size`` is optional.
    """
    if isinstance(seed, (str, os.PathLike)):
        with open(seed, encoding="utf-8") as fh:
            seed = json.load(fh)
    if not isinstance(seed, dict):
        raise ValueError("seed must be a dict or a path to a JSON object")
    raw = seed.get("listings")
    if not isinstance(raw, list):
        raise ValueError("seed needs a 'listings' list")
    listings = []
    seen = set()
    for i, item in enumerate(raw):
        if not isinstance(item, dict):
            raise ValueError(f"listing #{i} is not an object")
        lid, title, price = item.get("id"), item.get("title"), item.get("price")
        if not isinstance(lid, str) or not lid:
            raise ValueError(f"listing #{i} needs a non-empty string 'id'")
        if lid in seen:
            raise ValueError(f"duplicate listing id {lid!r}")
        if not isinstance(title, str):
            raise ValueError(f"listing {lid!r} needs a string 'title'")
        if isinstance(price, bool) or not isinstance(price, (int, float)):
            raise ValueError(f"listing {lid!r} needs a numeric 'price'")
        seen.add(lid)
        listings.append({"id": lid, "title": title, "price": price})
    return listings, _check_page_size(seed.get("page_size", DEFAULT_PAGE_SIZE))


def _check_page_size(value):
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"page_size must be a positive integer, got {value!r}")
    return value


def _check_faults(faults):
    """Validate fault settings and return them normalised."""
    out = {}
    for name, value in faults.items():
        if name not in FAULT_DEFAULTS:
            raise ValueError(f"unknown fault {name!r}; known: {sorted(FAULT_DEFAULTS)}")
        if name == "ready_delay":
            if value is not None:
                if isinstance(value, bool) or not isinstance(value, (int, float)) \
                        or not math.isfinite(value) or value < 0:
                    raise ValueError(f"ready_delay must be None or seconds >= 0, got {value!r}")
                value = float(value)
        elif name == "ready_after_looks":
            if value is not None and (isinstance(value, bool) or not isinstance(value, int)
                                      or value < 0):
                raise ValueError(f"ready_after_looks must be None or an int >= 0, got {value!r}")
        elif name == "server_error_loads":
            if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                raise ValueError(f"server_error_loads must be an int >= 0, got {value!r}")
        elif name == "dialog_delay":
            if isinstance(value, bool) or not isinstance(value, (int, float)) \
                    or not math.isfinite(value) or value < 0:
                raise ValueError(f"dialog_delay must be seconds >= 0, got {value!r}")
            value = float(value)
        elif name == "listings_moved_to":
            if value is not None and (not isinstance(value, str)
                                      or not value.startswith(("/", "http://"))
                                      or urlsplit(value).path in ("", LISTINGS_PATH)):
                raise ValueError(f"listings_moved_to must be None or another path, got {value!r}")
        elif name in ("dialog_never_closes", "reload_on_refusal", "search_empty", "signed_out",
                      "renamed_classes", "sign_in_in_place", "sign_in_with_search"):
            if not isinstance(value, bool):
                raise ValueError(f"{name} must be true or false, got {value!r}")
        elif name == "sold_before_confirm":
            if not isinstance(value, list) or not all(isinstance(i, str) for i in value):
                raise ValueError(f"sold_before_confirm must be a list of listing ids, got {value!r}")
            value = list(value)
        elif name == "missing":
            if value is None:
                value = {}
            if not isinstance(value, dict):
                raise ValueError("missing must be a mapping of element name to count")
            counts = {}
            for elem, count in value.items():
                if elem not in MISSABLE:
                    raise ValueError(f"unknown element {elem!r}; known: {list(MISSABLE)}")
                if isinstance(count, bool) or not isinstance(count, int) or count < -1:
                    raise ValueError(f"count for {elem!r} must be an int >= -1, got {count!r}")
                if count != 0:
                    counts[elem] = count
            value = counts
        out[name] = value
    return out


def parse_price(text):
    """Parse typed price text; return a finite float > 0 or raise RequestError."""
    if isinstance(text, bool) or not isinstance(text, (str, int, float)):
        raise RequestError("price must be text")
    try:
        value = float(str(text).strip())
    except ValueError:
        raise RequestError(f"price {text!r} is not a number") from None
    if not math.isfinite(value) or value <= 0:
        raise RequestError(f"price {text!r} must be a finite number above 0")
    return value


def matches(query, title):
    """True when every whitespace-separated word of ``query`` occurs in ``title``.

    Case-insensitive containment, as the marketplace's own search does: the
    query "Dragon Egg" also finds "Golden dragon egg" and "Dragon Egg x2".
    """
    folded = title.casefold()
    return all(word.casefold() in folded for word in query.split())


# ---------------------------------------------------------------------------
# Marketplace state and pages


class Marketplace:
    """Listings, prices, change history and fault settings, behind one lock."""

    def __init__(self, seed, page_size=None):
        self._lock = threading.Lock()
        self._seed = seed
        self.reset(seed, page_size)

    # -- state ---------------------------------------------------------------

    def reset(self, seed=None, page_size=None, **faults):
        """Reload listings from ``seed`` (default: the seed given at creation),
        clear history and page-load count, and set faults (others to defaults)."""
        listings, seed_page_size = load_seed(self._seed if seed is None else seed)
        size = seed_page_size if page_size is None else _check_page_size(page_size)
        new_faults = copy.deepcopy(FAULT_DEFAULTS)
        new_faults.update(_check_faults(faults))
        with self._lock:
            self.on_bulk_price = None
            self._listings = listings
            self._page_size = size
            self._faults = new_faults
            self._history = []
            self._changes = []
            self._renames = []
            self._ticks = []
            self._loads = 0

    def set_faults(self, **faults):
        """Change the given faults, keep the others.  ``missing`` is replaced whole."""
        checked = _check_faults(faults)
        with self._lock:
            self._faults.update(checked)

    def state(self):
        """A deep copy of listings, history, page size, faults and page loads."""
        with self._lock:
            return copy.deepcopy({
                "listings": self._listings,
                "history": self._history,
                "changes": self._changes,
                "renames": self._renames,
                "ticks": self._ticks,
                "page_size": self._page_size,
                "faults": self._faults,
                "loads": self._loads,
            })

    def bulk_price(self, body):
        """Apply a bulk change-price request.

        ``body`` is ``{"mode": "new_price", "ids": [...], "price": "12.50"}``.
        Returns the JSON answer; raises RequestError when the request is
        refused (no "new_price" mode, no ids, unknown ids, bad price).
        """
        if not isinstance(body, dict):
            raise RequestError("request body must be a JSON object")
        if body.get("mode") != "new_price":
            raise RequestError("choose the new price option")
        ids = body.get("ids")
        if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
            raise RequestError("ids must be a list of listing ids")
        ids = list(dict.fromkeys(ids))
        if not ids:
            raise RequestError("no listing selected")
        text = body.get("price")
        value = parse_price(text)
        with self._lock:
            self._sell(set(ids) & set(self._faults["sold_before_confirm"]))
            by_id = {item["id"]: item for item in self._listings}
            unknown = [i for i in ids if i not in by_id]
            if unknown:
                raise RequestError(f"unknown listing ids: {unknown}")
            typed = text if isinstance(text, str) else str(text)
            now = time.time()
            for i in ids:
                self._log_change(by_id[i], value, typed, now)
                by_id[i]["price"] = value
            self._history.append({"ids": ids, "price": typed, "value": value, "time": now})
            close = not self._faults["dialog_never_closes"]
            delay = self._faults["dialog_delay"]
        # Answered late but applied at once, as a busy marketplace does.
        if delay:
            time.sleep(delay)
        return {"ok": True, "close": close, "prices": {i: value for i in ids}}

    def _log_change(self, item, value, typed, now):
        self._changes.append({
            "seq": len(self._changes) + 1,
            "change": len(self._history) + 1,
            "id": item["id"],
            "title": item["title"],
            "old": item["price"],
            "new": value,
            "price": typed,
            "time": now,
        })

    def changes(self):
        """A copy of the change log: every listing price changed, in order."""
        with self._lock:
            return copy.deepcopy(self._changes)

    def add_listing(self, item):
        """Puts a new listing ``{"id", "title", "price"}`` at the end of the shop."""
        (checked,), _ = load_seed({"listings": [item]})
        with self._lock:
            if any(other["id"] == checked["id"] for other in self._listings):
                raise ValueError(f"duplicate listing id {checked['id']!r}")
            self._listings.append(checked)

    def remove_listing(self, listing_id):
        """Takes a listing out of the shop; False when there is none by that id."""
        with self._lock:
            kept = [item for item in self._listings if item["id"] != listing_id]
            removed = len(kept) != len(self._listings)
            self._listings = kept
        return removed

    def rename_listing(self, listing_id, title):
        """Gives a listing another title; False when there is none by that id."""
        with self._lock:
            for item in self._listings:
                if item["id"] == listing_id:
                    self._renames.append({"id": listing_id, "old": item["title"],
                                          "new": str(title), "time": time.time()})
                    item["title"] = str(title)
                    return True
        return False

    def take_server_error(self):
        """Whether this load of the listings page fails (``server_error_loads``);
        counts the fault down and the load in ``loads``."""
        with self._lock:
            if self._faults["server_error_loads"] <= 0:
                return False
            self._faults["server_error_loads"] -= 1
            self._loads += 1
            return True

    def _sell(self, ids):
        """Takes the listings `ids` out of the shop, as a buyer does."""
        self._listings = [item for item in self._listings if item["id"] not in ids]

    def tick(self, body):
        """Record a checkbox change reported by the page: ``{"id": ..., "checked": bool}``."""
        if not isinstance(body, dict):
            raise RequestError("request body must be a JSON object")
        lid, checked = body.get("id"), body.get("checked")
        if not isinstance(checked, bool):
            raise RequestError("checked must be true or false")
        with self._lock:
            if not any(item["id"] == lid for item in self._listings):
                raise RequestError(f"unknown listing id: {lid!r}")
            self._ticks.append({"id": lid, "checked": checked, "time": time.time()})
        return {"ok": True}

    # -- pages ---------------------------------------------------------------

    def _take_missing(self):
        """Elements to leave out of this render; counts down each fault."""
        missing = self._faults["missing"]
        gone = set(missing)
        for elem in list(missing):
            if missing[elem] > 0:
                missing[elem] -= 1
                if missing[elem] == 0:
                    del missing[elem]
        return gone

    def render_listings(self, query="", page=1):
        """HTML of the on-sale listings page for ``query`` and 1-based ``page``."""
        with self._lock:
            self._loads += 1
            gone = self._take_missing()
            faults = dict(self._faults)
            if faults["search_empty"]:
                found = []
            else:
                found = [dict(item) for item in self._listings if matches(query, item["title"])]
            size = self._page_size
        pages = max(1, -(-len(found) // size))
        page = min(max(page, 1), pages)
        shown = found[(page - 1) * size: page * size]
        return _listings_page(query, page, pages, len(found), shown, gone, faults)

    def signed_out(self):
        """Whether the seller's session has expired (the ``signed_out`` fault)."""
        with self._lock:
            return self._faults["signed_out"]

    def fault(self, name):
        """The current value of one fault setting."""
        with self._lock:
            return self._faults[name]

    def render_detail(self, listing_id):
        """HTML of one listing's detail page, or None for an unknown id."""
        with self._lock:
            item = next((dict(i) for i in self._listings if i["id"] == listing_id), None)
        if item is None:
            return None
        return _DETAIL_TEMPLATE.format(
            title=html.escape(item["title"]), price=_money(item["price"]),
            back=html.escape(LISTINGS_PATH))


def _money(price):
    return f"¥{price:.2f}"


def _entry_html(item, gone):
    lid = html.escape(item["id"])
    detail = html.escape(DETAIL_PREFIX + item["id"])
    checkbox = ("" if "checkbox" in gone else
                f'<input type="checkbox" class="select-item" data-id="{lid}" aria-label="select">')
    # The title sits inside an anchor with surrounding whitespace, as the
    # marketplace's templates render it; clients must trim it.
    title = ("" if "title" in gone else
             f'<h4 class="name"><a class="name-link" href="{detail}">\n'
             f'                {html.escape(item["title"])}\n'
             f'              </a></h4>')
    return f"""
      <div class="item row" data-id="{lid}">
        <div class="col-1 select">{checkbox}</div>
        <div class="col-2 thumb"><a class="item-detail" href="{detail}"><span class="thumb-img"></span></a></div>
        <div class="col-6 info"><div class="media"><div class="media-body">
              {title}
              <small class="listing-id">#{lid}</small>
        </div></div></div>
        <div class="col-3 price"><span class="price" data-id="{lid}">{_money(item["price"])}</span></div>
      </div>"""


def _pager_html(query, page, pages, gone):
    if pages <= 1:
        return ""
    if "pager_link_item" in gone:
        next_item = ""
    elif page < pages:
        href = html.escape(LISTINGS_PATH + "?" + urlencode({"q": query, "page": page + 1}))
        next_item = f'<li class="next"><a href="{href}">下一\u9875</a></li>'
    else:
        next_item = '<li class="next disabled"><span>下一\u9875</span></li>'
    return (f'<ul class="pager"><li class="page-info">第 {page}/{pages} \u9875</li>'
            f'{next_item}</ul>')


def _dialog_html(gone):
    if "dialog" in gone:
        return ""
    new_price = ("" if "new_price" in gone else
                 '<label><input type="radio" name="price_mode" value="new_price"> 新价格</label>')
    price_field = ("" if "price_field" in gone else
                   '<input type="text" name="price" class="form-control" placeholder="New Price" autocomplete="off">')
    buttons = ("" if "confirm" in gone else
               '<button type="button" class="btn btn-primary" id="bulk-price-confirm">确定</button>'
               '<button type="button" class="btn btn-light" id="bulk-price-cancel">取消</button>')
    return f"""
<div id="{DIALOG_ID}" class="modal-box" role="dialog" style="display: none;">
  <h5 class="modal-title">批量改价</h5>
  <div class="modal-body">
    <div class="radio">{new_price}</div>
    <div class="radio"><label><input type="radio" name="price_mode" value="percent"> 按百分比调整</label></div>
    <div class="radio"><label><input type="radio" name="price_mode" value="delta"> 按金额调整</label></div>
    <div class="form-group">{price_field}</div>
    <p class="dialog-error" id="bulk-price-error" style="display: none;"></p>
  </div>
  <div class="row text-left buttons">{buttons}</div>
</div>"""


def _js_number(value):
    """A number, or None, as JavaScript source."""
    return "null" if value is None else str(value)


def _listings_page(query, page, pages, total, shown, gone, faults):
    q = html.escape(query, quote=True)
    search_input = ("" if "search_box" in gone else
                    f'<input type="text" name="q" class="form-control" value="{q}" placeholder="搜索商品">')
    bulk = ("" if "bulk_button" in gone else
            f'<div class="{BUTTON_GROUP_CLASS}">'
            '<button type="button" class="btn btn-outline" id="bulk-change-price">批量改价</button>'
            '<button type="button" class="btn btn-outline" id="bulk-unlist" disabled>批量下架</button>'
            '</div>')
    entries = "".join(_entry_html(item, gone) for item in shown)
    summary = f"共 {total} 件商品" if total else "没有找到商品"
    marker = ("" if "ready_marker" in gone else
              '<div class="page-loading" id="page-loading" style="display: block;">加载中…</div>')
    delay = faults["ready_delay"]
    delay_ms = None if delay is None else round(delay * 1000)
    script = (_PAGE_SCRIPT.replace("__READY_DELAY_MS__", _js_number(delay_ms))
              .replace("__READY_AFTER_LOOKS__", _js_number(faults["ready_after_looks"]))
              .replace("__RELOAD_ON_REFUSAL__", "true" if faults["reload_on_refusal"] else "false"))
    page_html = _PAGE_TEMPLATE.format(
        action=html.escape(LISTINGS_PATH),
        search_input=search_input,
        bulk=bulk,
        entries=entries,
        summary=summary,
        pager=_pager_html(query, page, pages, gone),
        dialog=_dialog_html(gone),
        marker=marker,
        script=script,
    )
    if faults["renamed_classes"]:
        for old, new in _RENAMED_CLASSES:
            page_html = page_html.replace(f'class="{old}"', f'class="{new}"')
    return page_html


# The classes a new layout of the listings page gives its search form, item
# list and pager.
_RENAMED_CLASSES = (("form-inline", "search-form"), ("item-list", "listing-grid"),
                    ("pager", "pagination"))


_STYLE = """
body { font-family: sans-serif; margin: 0; }
.navbar { padding: 8px 16px; background: #223; color: #fff; }
.container { padding: 16px; }
.toolbar { display: flex; justify-content: space-between; margin-bottom: 12px; }
.buttons button { margin-right: 6px; }
.item-list > div { display: flex; align-items: center; border-bottom: 1px solid #ddd; padding: 6px 0; }
.item-list > div > div { padding: 0 8px; }
.thumb-img { display: inline-block; width: 32px; height: 32px; background: #ccd; }
.name { margin: 0; font-size: 15px; }
.pager { list-style: none; display: flex; gap: 12px; padding: 0; }
.modal-box { position: fixed; top: 80px; left: 50%; transform: translateX(-50%);
             background: #fff; border: 1px solid #888; padding: 16px; min-width: 320px; }
.dialog-error { color: #b00; }
.page-loading { position: fixed; bottom: 0; left: 0; right: 0; background: #ffd; }
"""

_PAGE_SCRIPT = r"""
(function () {
  "use strict";
  var READY_DELAY_MS = __READY_DELAY_MS__;
  var READY_AFTER_LOOKS = __READY_AFTER_LOOKS__;
  var RELOAD_ON_REFUSAL = __RELOAD_ON_REFUSAL__;
  var dialog = document.getElementById("listings-bulk-change-price-dialog");
  var marker = document.getElementById("page-loading");

  function q(sel) { return dialog ? dialog.querySelector(sel) : null; }

  // Sets the attribute rather than reading the style, so that the page's own
  // change is never counted as a look.
  function markReady() {
    if (marker) { marker.setAttribute("style", "display: none;"); }
  }
  if (READY_DELAY_MS !== null) { setTimeout(markReady, READY_DELAY_MS); }

  // Every read of the marker's style counts as a look. The first
  // READY_AFTER_LOOKS looks after a load find it busy; the next one hides it
  // before it returns. Whether a look sees the page ready thus depends on how
  // many looks came before it, never on when it comes.
  if (marker && READY_AFTER_LOOKS !== null) {
    var looks = 0;
    var styleOf = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "style").get;
    Object.defineProperty(marker, "style", {
      configurable: true,
      get: function () {
        if (looks >= READY_AFTER_LOOKS) { markReady(); }
        looks += 1;
        return styleOf.call(marker);
      }
    });
  }

  function showError(message) {
    var box = q("#bulk-price-error");
    if (box) { box.textContent = message; box.style.display = "block"; }
  }

  function openDialog() {
    if (!dialog) { return; }
    dialog.querySelectorAll('input[type="radio"]').forEach(function (r) { r.checked = false; });
    var field = q('input[name="price"]');
    if (field) { field.value = ""; }
    var box = q("#bulk-price-error");
    if (box) { box.textContent = ""; box.style.display = "none"; }
    dialog.style.display = "block";
  }

  function tickedBoxes() {
    return Array.prototype.filter.call(
      document.querySelectorAll('.item-list input[type="checkbox"]'),
      function (box) { return box.checked; });
  }

  function confirmChange() {
    var mode = q('input[type="radio"]:checked');
    var field = q('input[name="price"]');
    var ticked = tickedBoxes();
    var body = {
      mode: mode ? mode.value : null,
      ids: ticked.map(function (box) { return box.getAttribute("data-id"); }),
      price: field ? field.value : ""
    };
    fetch("/api/bulk-price", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body)
    }).then(function (resp) {
      return resp.json().catch(function () { return {}; }).then(function (data) {
        if (!resp.ok) {
          showError(data.error || ("HTTP " + resp.status));
          if (RELOAD_ON_REFUSAL) { window.location.reload(); }
          return;
        }
        Object.keys(data.prices || {}).forEach(function (id) {
          document.querySelectorAll(".price").forEach(function (span) {
            if (span.getAttribute("data-id") === id) {
              span.textContent = "\u00a5" + Number(data.prices[id]).toFixed(2);
            }
          });
        });
        ticked.forEach(function (box) { box.checked = false; });
        if (data.close) { dialog.style.display = "none"; }
      });
    }).catch(function (err) { showError(String(err)); });
  }

  // Every tick and untick reaches the server, so that a client's effect on
  // the page can be checked from the server's state alone. keepalive: the
  // report survives the page being left right after the tick.
  function reportTick(event) {
    var box = event.target;
    fetch("/api/tick", {
      method: "POST",
      keepalive: true,
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ id: box.getAttribute("data-id"), checked: box.checked })
    });
  }
  document.querySelectorAll('.item-list input[type="checkbox"]').forEach(function (box) {
    box.addEventListener("change", reportTick);
  });

  var bulkButton = document.getElementById("bulk-change-price");
  if (bulkButton) { bulkButton.addEventListener("click", openDialog); }
  var confirmButton = q("#bulk-price-confirm");
  if (confirmButton) { confirmButton.addEventListener("click", confirmChange); }
  var cancelButton = q("#bulk-price-cancel");
  if (cancelButton) {
    cancelButton.addEventListener("click", function () { dialog.style.display = "none"; });
  }
})();
"""

_PAGE_TEMPLATE = """<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="utf-8">
<title>在售商品 - Local Market</title>
<style>{style}</style>
</head>
<body>
<header class="navbar"><span class="brand">Local Market</span> <span class="nav-link">我的在售商品</span></header>
<main class="container">
  <div class="row toolbar">
    <div class="col-md-8 search">
      <form class="form-inline" method="get" action="{action}"><div class="form-group">{search_input}</div></form>
    </div>
    {bulk}
  </div>
  <div class="item-list">
    <div class="item-list-header row"><span>选择</span><span>商品</span><span>价格</span></div>{entries}
    <div class="item-list-summary">{summary}</div>
    <div class="item-list-end"></div>
  </div>
  {pager}
</main>
{dialog}
<footer class="footer"><p class="copyright">Local Market</p>{marker}</footer>
<script>{script}</script>
</body>
</html>
""".replace("{style}", _STYLE.replace("{", "{{").replace("}", "}}"))

_LOGIN_PAGE = f"""<!DOCTYPE html>
<html lang="zh">
<head><meta charset="utf-8"><title>{LOGIN_TITLE}</title></head>
<body>
<!--search-->
<h1>登录</h1>
<form class="login" method="post" action="{LOGIN_PATH}">
  <input type="email" name="email" placeholder="邮箱">
  <input type="password" name="password" placeholder="密码">
  <button type="submit">登录</button>
</form>
</body>
</html>
"""

# The site's search form, as the header of every page of a marketplace
# carries it.
_HEADER_SEARCH = (f'<header class="navbar"><form class="form-inline" method="get" '
                  f'action="{LISTINGS_PATH}"><div class="form-group">'
                  '<input type="text" name="q" class="form-control" placeholder="搜索商品">'
                  '</div></form></header>')


def _login_page(with_search):
    return _LOGIN_PAGE.replace("<!--search-->", _HEADER_SEARCH if with_search else "")


_SERVER_ERROR_PAGE = """<!DOCTYPE html>
<html lang="zh">
<head><meta charset="utf-8"><title>500 - Local Market</title></head>
<body><h1>服务器错误</h1><p>请稍后再试。</p></body>
</html>
"""

_DETAIL_TEMPLATE = """<!DOCTYPE html>
<html lang="zh">
<head><meta charset="utf-8"><title>{title} - Local Market</title></head>
<body>
<h1 class="title">{title}</h1>
<p class="price">{price}</p>
<p><a href="{back}">返回在售商品</a></p>
</body>
</html>
"""


# ---------------------------------------------------------------------------
# HTTP


class _Handler(BaseHTTPRequestHandler):
    server_version = "LocalMarket/1.0"

    @property
    def market(self) -> Marketplace:
        return self.server.market

    def log_message(self, format, *args):  # noqa: A002 - signature from the base class
        pass  # keep test output clean

    def _send(self, status, body, content_type):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        # Every load must reach the server: faults count renders.
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _json(self, status, obj):
        self._send(status, json.dumps(obj, ensure_ascii=False), "application/json; charset=utf-8")

    def _html(self, status, text):
        self._send(status, text, "text/html; charset=utf-8")

    def _read_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > _MAX_BODY:
            raise RequestError("request body too large")
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw.decode("utf-8")) if raw else {}
        except (UnicodeDecodeError, json.JSONDecodeError) as exc:
            raise RequestError(f"bad JSON: {exc}") from None

    def do_GET(self):
        url = urlsplit(self.path)
        path = url.path
        moved_to = self.market.fault("listings_moved_to")
        listings_path = urlsplit(moved_to).path if moved_to else LISTINGS_PATH
        if path == LISTINGS_PATH and moved_to is not None:
            self.send_response(HTTPStatus.FOUND)
            self.send_header("Location", moved_to + ("?" + url.query if url.query else ""))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == listings_path and self.market.signed_out():
            self.send_response(HTTPStatus.FOUND)
            self.send_header("Location", LOGIN_PATH + "?" + urlencode({"next": self.path}))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == LOGIN_PATH or (path == LISTINGS_PATH
                                    and self.market.fault("sign_in_in_place")):
            self._html(200, _login_page(self.market.fault("sign_in_with_search")))
        elif path == listings_path and self.market.take_server_error():
            self._html(500, _SERVER_ERROR_PAGE)
        elif path == listings_path:
            params = parse_qs(url.query, keep_blank_values=True)
            query = params.get("q", [""])[0]
            try:
                page = int(params.get("page", ["1"])[0])
            except ValueError:
                page = 1
            self._html(200, self.market.render_listings(query, page))
        elif path == "/api/state":
            self._json(200, self.market.state())
        elif path in ("/", "/zh", "/zh/"):
            self.send_response(HTTPStatus.FOUND)
            self.send_header("Location", LISTINGS_PATH)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path.startswith(DETAIL_PREFIX):
            page = self.market.render_detail(unquote(path[len(DETAIL_PREFIX):]))
            if page is None:
                self._html(404, "<!DOCTYPE html><title>Not found</title><p>Not found</p>")
            else:
                self._html(200, page)
        else:
            self._html(404, "<!DOCTYPE html><title>Not found</title><p>Not found</p>")

    do_HEAD = do_GET

    def do_POST(self):
        path = urlsplit(self.path).path
        try:
            body = self._read_json()
            if path == "/api/bulk-price":
                try:
                    answer = self.market.bulk_price(body)
                finally:
                    if self.market.on_bulk_price is not None:
                        self.market.on_bulk_price()
                self._json(200, answer)
            elif path == "/api/tick":
                self._json(200, self.market.tick(body))
            elif path == "/api/faults":
                if not isinstance(body, dict):
                    raise RequestError("faults must be a JSON object")
                self.market.set_faults(**body)
                self._json(200, self.market.state()["faults"])
            elif path == "/api/reset":
                if not isinstance(body, dict):
                    raise RequestError("reset takes a JSON object")
                body = dict(body)
                seed = body.pop("seed", None)
                page_size = body.pop("page_size", None)
                if seed is not None and not isinstance(seed, dict):
                    # A remote client must not make the server open files by name.
                    raise RequestError("seed must be given inline as an object")
                self.market.reset(seed, page_size, **body)
                self._json(200, self.market.state())
            else:
                self._json(404, {"error": "not found"})
        except (RequestError, ValueError, TypeError) as exc:
            self._json(400, {"error": str(exc)})


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, market):
        self.market = market
        super().__init__(address, _Handler)

    def handle_error(self, request, client_address):
        # A browser killed or a page left while its answer was on the way is
        # part of the faults played here, not an error of the marketplace.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def _check_host(host):
    if host == "localhost":
        return "127.0.0.1"
    if not ipaddress.ip_address(host).is_loopback:
        raise ValueError(f"the marketplace only listens on loopback, not {host!r}")
    return host


class MarketServer:
    """The marketplace served over HTTP from a background thread."""

    def __init__(self, seed, page_size=None, host="127.0.0.1", port=0):
        self.market = Marketplace(seed, page_size)
        self._httpd = _HTTPServer((_check_host(host), port), self.market)
        self.host, self.port = self._httpd.server_address[:2]
        self._thread = None

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    @property
    def listings_url(self):
        return self.url + LISTINGS_PATH

    def start(self):
        if self._thread is None:
            self._thread = threading.Thread(
                target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1},
                name=f"localmarket:{self.port}", daemon=True)
            self._thread.start()
        return self

    def stop(self):
        if self._thread is not None:
            self._httpd.shutdown()
            self._thread.join()
            self._thread = None
        self._httpd.server_close()

    def state(self):
        return self.market.state()

    def reset(self, seed=None, page_size=None, **faults):
        self.market.reset(seed, page_size, **faults)
        return self

    def set_faults(self, **faults):
        self.market.set_faults(**faults)
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def serve(seed, page_size=None, host="127.0.0.1", port=0):
    """Start a marketplace on ``host:port`` (port 0: any free port) and return it."""
    return MarketServer(seed, page_size, host, port).start()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve the local marketplace on 127.0.0.1.")
    parser.add_argument("--seed", required=True, help="JSON seed file with listings")
    parser.add_argument("--port", type=int, default=0, help="port (default: any free port)")
    parser.add_argument("--page-size", type=int, default=None, help="listings per page")
    args = parser.parse_args(argv)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    srv = serve(args.seed, page_size=args.page_size, port=args.port)
    try:
        print(srv.listings_url, flush=True)
        while not stop.wait(0.5):
            pass
    finally:
        srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
