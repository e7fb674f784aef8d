// A scrolling grid that puts only the rows in sight into the page (plus a few on each side), so a
// history of any length scrolls as lightly as a short one. Rows have one fixed height; the box's
// scroll height is that of the whole list, so the wheel, the scroll bar and the keyboard reach
// every row. The grid itself holds the keyboard focus and names the current row with
// aria-activedescendant: rows come and go as they scroll, and focus must not go with them.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

const OVERSCAN = 3;

export function VirtualGrid({ id, label, count, rowHeight, header, renderRow, active, onActive, onOpen,
  scrollTop: initialScroll = 0, onScroll, height }) {
  const box = useRef(null);
  const [top, setTop] = useState(initialScroll);
  const frame = useRef(0);

  // Coming back to the journal puts the list where the player left it.
  useLayoutEffect(() => {
    if (box.current && initialScroll) box.current.scrollTop = initialScroll;
  }, []);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // A new filter can leave the box scrolled past the end of a shorter list; the browser clamps
  // scrollTop, and the drawn window follows it.
  useLayoutEffect(() => {
    const el = box.current;
    if (el && el.scrollTop !== top) setTop(el.scrollTop);
  }, [count]);

  const onBoxScroll = () => {
    // One redraw per frame however many scroll events the wheel sends.
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const el = box.current;
      if (!el) return;
      setTop(el.scrollTop);
      onScroll?.(el.scrollTop);
    });
  };

  const headerHeight = rowHeight;
  const bodyHeight = Math.max(0, height - headerHeight);
  const visible = Math.max(1, Math.ceil(bodyHeight / rowHeight));
  const first = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN);
  const last = Math.min(count, Math.ceil((top + bodyHeight) / rowHeight) + OVERSCAN);

  // Brings row i into sight, scrolling as little as possible.
  const reveal = (i) => {
    const el = box.current;
    if (!el) return;
    const rowTop = i * rowHeight;
    if (rowTop < el.scrollTop) el.scrollTop = rowTop;
    else if (rowTop + rowHeight > el.scrollTop + bodyHeight) el.scrollTop = rowTop + rowHeight - bodyHeight;
    setTop(el.scrollTop);
  };

  const move = (i) => {
    if (!count) return;
    const next = Math.max(0, Math.min(count - 1, i));
    onActive(next);
    reveal(next);
  };

  const onKey = (ev) => {
    if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const cur = active < 0 || active >= count ? -1 : active;
    const step = Math.max(1, visible - 1);
    let handled = true;
    switch (ev.key) {
      case 'ArrowDown': move(cur < 0 ? Math.floor(top / rowHeight) : cur + 1); break;
      case 'ArrowUp': move(cur < 0 ? Math.floor(top / rowHeight) : cur - 1); break;
      case 'PageDown': move((cur < 0 ? Math.floor(top / rowHeight) : cur) + step); break;
      case 'PageUp': move((cur < 0 ? Math.floor(top / rowHeight) : cur) - step); break;
      case 'Home': move(0); break;
      case 'End': move(count - 1); break;
      case 'Enter':
        if (cur >= 0) onOpen(cur);
        else handled = false;
        break;
      default: handled = false;
    }
    if (handled) ev.preventDefault();
  };

  // Focus arriving from Tab with no current row picks the first row in sight.
  const onFocus = (ev) => {
    if (ev.target === box.current && (active < 0 || active >= count) && count) {
      onActive(Math.min(count - 1, Math.ceil(top / rowHeight)));
    }
  };

  const rows = [];
  for (let i = first; i < last; i++) {
    rows.push(renderRow(i, {
      id: `${id}-row-${i}`,
      style: `transform:translateY(${headerHeight + i * rowHeight}px)`,
      'aria-rowindex': i + 2,
      'aria-selected': i === active ? 'true' : 'false',
      class: i === active ? 'active' : '',
    }));
  }
  // One handler for every row: rows are redrawn as they scroll, the grid stays.
  const onClick = (ev) => {
    const row = ev.target.closest?.('[role=row][aria-rowindex]');
    const i = row ? Number(row.getAttribute('aria-rowindex')) - 2 : -1;
    if (i >= 0 && i < count) {
      onActive(i);
      onOpen(i);
    }
  };

  const activeId = active >= first && active < last ? `${id}-row-${active}` : undefined;

  return (
    <div ref={box} id={id} class="vgrid" role="grid" aria-label={label} aria-rowcount={count + 1}
      aria-activedescendant={activeId} tabIndex={0} onKeyDown={onKey} onFocus={onFocus} onClick={onClick}
      onScroll={onBoxScroll} style={`height:${height}px`}>
      {header}
      <div class="vgrid-sizer" style={`height:${count * rowHeight}px`} aria-hidden="true" />
      {rows}
    </div>
  );
}
