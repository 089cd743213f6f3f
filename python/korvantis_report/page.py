"""The report as one HTML file that needs nothing else: styles inside, the
charts as data: URIs, and no script at all. Every text from the history is
escaped, and the page's content security policy allows no script to run and
nothing to be fetched, so a name such as <img onerror=...> shows as text."""

import html
from datetime import datetime

from korvantis_report.history import OUTCOMES
from korvantis_report.summary import cycles, duration_text, item_records

# Newest first, this many cycles in the table of recent cycles.
RECENT_CYCLES = 12
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'"

STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px auto; padding: 0 16px;
       max-width: 1000px; color: #222; }
h1 { margin: 0 0 4px; } h2 { margin-top: 28px; border-bottom: 1px solid #ddd; }
code { word-break: break-all; }
.wide { overflow-x: auto; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { padding: 3px 10px; text-align: left; border-bottom: 1px solid #eee; vertical-align: top; }
td.number, th.number { text-align: right; white-space: nowrap; }
#cycles td { white-space: nowrap; }
.source, .when { color: #555; }
.notice { background: #fff4d6; border: 1px solid #e5c76b; padding: 6px 10px; }
.badge { font-size: 13px; padding: 2px 8px; border-radius: 10px; vertical-align: middle;
         display: inline-block; white-space: nowrap; }
.dry { background: #fbe3cc; color: #8a4b0f; }
.live { background: #dcebfa; color: #174a7c; }
.attention { background: #fbdada; color: #8e1b1b; }
.item { display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start;
        border-bottom: 1px solid #eee; padding: 10px 0; }
.item .facts { flex: 1 1 250px; max-width: 100%; }
.item h3 { margin: 0 0 4px; word-break: break-word; }
.item table { font-size: 13px; }
.chart { width: 461px; max-width: 100%; height: auto; }
.legend span { margin-right: 14px; }
.swatch { display: inline-block; width: 14px; height: 10px; vertical-align: middle; }
"""


def text(value):
    return html.escape(str(value), quote=True)


def plural(count, noun):
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def when(moment):
    return moment.strftime(TIME_FORMAT)


def money(value):
    return "" if value != value else f"{value:.2f}"


def whole(value):
    return "" if value != value else int(value)


def change_text(was, price):
    """'12.00 13.50 → 12.80': the listing prices seen before the change and
    the price typed; the price alone where the history does not say."""
    return f"{was} → {money(price)}" if was else money(price)


def band_text(low, high):
    return "" if low != low or high != high else f"{low:.2f} – {high:.2f}"


def kind_badge(cycle):
    if cycle.dry_run:
        return '<span class="badge dry">dry run: no price was changed</span>'
    return '<span class="badge live">live</span>'


def table(table_id, headers, rows, numbers=()):
    """A table of escaped cells; the columns named in `numbers` right-aligned."""
    def cell(tag, index, value):
        align = ' class="number"' if headers[index] in numbers else ""
        return f"<{tag}{align}>{text(value)}</{tag}>"

    head = "".join(cell("th", i, header) for i, header in enumerate(headers))
    body = "".join("<tr>" + "".join(cell("td", i, value) for i, value in enumerate(row)) + "</tr>"
                   for row in rows)
    return (f'<div class="wide"><table id="{table_id}"><thead><tr>{head}</tr></thead>'
            f"<tbody>{body}</tbody></table></div>")


def header(history, found):
    live = sum(not cycle.dry_run for cycle in found)
    parts = ["<h1>korvantis report</h1>",
             f'<p class="source">price history <code>{text(history.path)}</code>, '
             f"read {when(datetime.now())}: {len(history.lines)} lines, {len(found)} cycles "
             f"({live} live, {plural(len(found) - live, 'dry run')})</p>"]
    if history.skipped:
        were = "was" if history.skipped == 1 else "were"
        parts.append(f'<p class="notice" id="skipped">{plural(history.skipped, "line")} '
                     f"of the history could not be read and {were} left out.</p>")
    return "\n".join(parts)


def last_cycle_section(cycle, anchors):
    changes = [(line.item, whole(line.page), whole(line.listings),
                change_text(line.was, line.price), band_text(line.low, line.high))
               for line in cycle.changes().itertuples()]
    changed = "Repriced" if not cycle.dry_run else "Would be repriced"
    attention = cycle.attention()
    parts = [
        f'<section id="last-cycle"><h2>Last cycle {kind_badge(cycle)}</h2>',
        f'<p class="when">result workbook <code>{text(cycle.name)}</code>: started '
        f"{when(cycle.started)}, last record {when(cycle.last_line)}, took "
        f"{duration_text(cycle.duration)}</p>",
        table("last-cycle-counts", ["outcome", "items"], cycle.counts(), numbers=["items"]),
        f"<h3>Needs attention ({len(attention)} items)</h3>",
    ]
    if attention:
        rows = "".join(f'<tr><td><a href="#{anchors[item]}">{text(item)}</a></td>'
                       f"<td>{text(outcome)}</td><td>{text(why)}</td></tr>"
                       for item, outcome, why in attention)
        parts.append('<div class="wide"><table id="attention"><thead><tr><th>item</th>'
                     f"<th>outcome</th><th>why</th></tr></thead><tbody>{rows}</tbody></table>"
                     "</div>")
    else:
        parts.append('<p id="attention">Nothing: every item went through.</p>')
    parts += [f"<h3>{changed} ({len(changes)} price changes)</h3>",
              table("last-cycle-changes", ["item", "page", "listings", "was → now", "band"],
                    changes, numbers=["page", "listings", "was → now", "band"])]
    parts.append("</section>")
    return "\n".join(parts)


def recent_cycles_section(found):
    recent = found[::-1][:RECENT_CYCLES]
    seen = {outcome for cycle in recent for outcome, _ in cycle.counts()}
    outcomes = [outcome for outcome in OUTCOMES if outcome in seen]
    rows = []
    for cycle in recent:
        counted = dict(cycle.counts())
        rows.append([when(cycle.started), "dry run" if cycle.dry_run else "live",
                     duration_text(cycle.duration)] + [counted.get(o, 0) for o in outcomes])
    return ('<section id="recent-cycles"><h2>Recent cycles</h2>'
            f"<p>The last {len(recent)} of {len(found)} cycles, newest first; items per "
            "outcome. Dry runs changed no price.</p>"
            + table("cycles", ["started", "kind", "took", *outcomes], rows, numbers=outcomes)
            + "</section>")


LEGEND = (
    '<p class="legend">'
    '<span><i class="swatch" style="background:#1f5fa8;height:3px"></i> price typed (live), '
    'one line per result page</span>'
    '<span><i class="swatch" style="background:#9cc3ea"></i> band</span>'
    '<span><i class="swatch" style="border:2px solid #d9822b;border-radius:7px;width:7px;'
    'height:7px"></i> dry run: price drawn, not typed</span>'
    '<span style="color:#c62828">&#x2715;</span> <span>cycle that needs attention</span></p>'
)


def item_section(records, last, anchors, chart):
    flagged = {item for item, _, _ in last.attention()}
    parts = ['<section id="items"><h2>Items</h2>', LEGEND]
    for record in records:
        badge = ('<span class="badge attention">needs attention</span>'
                 if record.name in flagged else "")
        change = record.last_change()
        last_price = ("" if change is None else
                      '<p class="last-change">last change '
                      f"{text(change_text(change.was, change.price))} "
                      f"(band {band_text(change.low, change.high)}), {when(change.time)}</p>")
        counts = table(f"{anchors[record.name]}-counts", ["outcome", "cycles"], record.counts,
                       numbers=["cycles"])
        parts.append(
            f'<article class="item" id="{anchors[record.name]}"><div class="facts">'
            f'<h3><span class="name">{text(record.name)}</span> {badge}</h3>'
            f"{last_price}{counts}</div>"
            f'<img class="chart" src="{chart(record)}" '
            f'alt="{text("prices of " + record.name)}"></article>')
    parts.append("</section>")
    return "\n".join(parts)


def nothing_yet(history):
    return ('<section id="nothing-yet"><h2>Nothing yet</h2>'
            f"<p>The price history <code>{text(history.path)}</code> holds no cycle yet. "
            "korvantis adds a line for every price it types and every other outcome of a "
            "row; run a cycle and make the report again.</p></section>")


def render(history, item_charts):
    """The page of `history`; `item_charts(start, end)` makes the charts of
    items from `start` to `end`, each as a data: URI."""
    found = cycles(history.lines)
    body = [header(history, found)]
    if not found:
        body.append(nothing_yet(history))
    else:
        records = item_records(history.lines)
        anchors = {record.name: f"item-{number}" for number, record in enumerate(records, 1)}
        chart = item_charts(history.lines["time"].min(), history.lines["time"].max())
        body += [last_cycle_section(found[-1], anchors), recent_cycles_section(found),
                 item_section(records, found[-1], anchors, chart)]
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f'<meta http-equiv="Content-Security-Policy" content="{POLICY}">'
            "<meta name=\"viewport\" content=\"width=device-width\">"
            f"<title>korvantis report</title><style>{STYLE}</style></head>\n<body>\n"
            + "\n".join(body) + "\n</body></html>\n")
