"""The benchmark's bar chart: images/s of every row (median bar, one tick per
run), one panel per section with its own scale, drawn with OpenCV so that
the benchmark needs nothing more."""

import cv2
import numpy as np

WIDTH = 1100
LEFT = 260          # room for the row names
RIGHT = 140         # room for the value beside the longest bar
TOP = 96            # room for the title and the notes
PANEL_TITLE = 34    # a panel's title above its first bar
BAR_H = 34
GAP = 16
AXIS = 62           # a panel's scale and axis label below its last bar
FONT = cv2.FONT_HERSHEY_SIMPLEX
INK = (40, 40, 40)
GRID = (225, 225, 225)
# BGR colours: vintrel's Loader, the module functions, the peers, the limit.
COLOURS = {"loader_fast": (180, 110, 30), "loader_exact": (200, 140, 60), "loader": (180, 110, 30),
           "loader_fast_t1": (225, 190, 140), "module": (170, 170, 90),
           "pool": (70, 120, 220), "dataloader": (60, 90, 190), "limit": (110, 110, 110),
           "yolo_u8": (180, 110, 30), "yolo_f32": (200, 140, 60), "yolo_u8_ram": (225, 190, 140),
           "ultralytics": (60, 90, 190), "ultralytics_ram": (130, 160, 230)}


def text(image, s, org, scale=0.5, colour=INK, thickness=1):
    cv2.putText(image, s, org, FONT, scale, colour, thickness, cv2.LINE_AA)


def text_width(s, scale=0.5, thickness=1):
    return cv2.getTextSize(s, FONT, scale, thickness)[0][0]


def nice_step(top):
    """A grid step of 1, 2 or 5 times a power of ten giving 4 to 10 lines."""
    step = 10 ** int(np.floor(np.log10(max(top, 1.0))))
    for factor in (1, 2, 5, 10):
        if top / (step * factor / 10) <= 10:
            return step * factor / 10
    return step


def draw_grid(image, top_value, scale_x, plot_top, plot_bottom):
    step = nice_step(top_value)
    value = 0.0
    while value <= top_value:
        x = LEFT + int(value * scale_x)
        cv2.line(image, (x, plot_top - 8), (x, plot_bottom), GRID, 1)
        label = f"{value:g}"
        text(image, label, (x - text_width(label, 0.45) // 2, plot_bottom + 20), 0.45)
        value += step
    text(image, "images/s (bar: median; ticks: each run)", (LEFT, plot_bottom + 42), 0.5)


def draw_row(image, y, label, runs, median, scale_x, colour):
    text(image, label, (LEFT - 12 - text_width(label), y + BAR_H // 2 + 6), 0.55)
    if median is None:
        text(image, "no result", (LEFT + 8, y + BAR_H // 2 + 6), 0.5, (0, 0, 200))
        return
    x1 = LEFT + int(median * scale_x)
    cv2.rectangle(image, (LEFT, y), (x1, y + BAR_H), colour, -1)
    for value in runs:
        x = LEFT + int(value * scale_x)
        cv2.line(image, (x, y + 4), (x, y + BAR_H - 4), INK, 2)
    # The median at the bar's end, on white so that a tick behind it cannot
    # be read as part of the number.
    label = f"{median:.0f}"
    base = (x1 + 6, y + BAR_H // 2 + 6)
    cv2.rectangle(image, (base[0] - 3, y + 2), (base[0] + text_width(label, 0.55) + 3,
                                                y + BAR_H - 2), (255, 255, 255), -1)
    text(image, label, base, 0.55, INK, 1)


def panel_height(rows):
    return PANEL_TITLE + len(rows) * (BAR_H + GAP) + AXIS


def draw_panel(image, top, title, rows):
    """One section's bars from pixel row `top`, on a scale of its own."""
    text(image, title, (20, top + 20), 0.6, INK, 2)
    plot_top = top + PANEL_TITLE
    values = [v for _, _, runs, m in rows for v in runs + ([m] if m else [])]
    top_value = max(values) if values else 1.0
    scale_x = (WIDTH - LEFT - RIGHT) / top_value
    plot_bottom = plot_top + len(rows) * (BAR_H + GAP)
    draw_grid(image, top_value, scale_x, plot_top, plot_bottom)
    for i, (key, label, runs, median) in enumerate(rows):
        draw_row(image, plot_top + i * (BAR_H + GAP), label, runs, median, scale_x,
                 COLOURS.get(key, (150, 150, 150)))


def draw_chart(panels, title, notes, path):
    """panels: (panel title, rows) per section, rows as (key, label, per-run
    images/s, median or None); notes: up to two short lines under the
    title. Writes a PNG."""
    height = TOP + sum(panel_height(rows) for _, rows in panels) + 10
    image = np.full((height, WIDTH, 3), 255, dtype=np.uint8)
    text(image, title, (20, 30), 0.7, INK, 2)
    for i, note in enumerate(notes[:2]):
        text(image, note, (20, 56 + 20 * i), 0.45)
    top = TOP
    for panel_title, rows in panels:
        draw_panel(image, top, panel_title, rows)
        top += panel_height(rows)
    if not cv2.imwrite(str(path), image):
        raise OSError(f"cannot write the chart {path}")
    return path
