// The page's live pictures: scrolling waveforms of the input and both outputs, and the
// feedback low-pass's magnitude response with its corner.

const COLOURS = {
  input: '#9aa4b5',
  left: '#5cc8d6',
  right: '#e0739a'
};
const GRID = '#262a33';
const LABEL = '#8d8a83';

function cssScale(canvas) {
  const ratio = Math.max(1, Math.min(2, window.devicePixelRatio || 1));
  const width = Math.round(canvas.clientWidth * ratio) || canvas.width;
  const height = Math.round(width * canvas.dataset.aspect) || canvas.height;
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  return ratio;
}

// Three lanes of min/max columns that scroll left as audio arrives. `push` takes one block of
// samples of each signal (Float32Arrays); `draw` paints the lanes.
export class Scope {
  constructor(canvas, seconds = 4) {
    this.canvas = canvas;
    canvas.dataset.aspect = String(canvas.height / canvas.width);
    this.seconds = seconds;
    this.columns = 360;
    this.lanes = ['input', 'left', 'right'].map((name) => ({
                                                  name,
                                                  min: new Float32Array(this.columns),
                                                  max: new Float32Array(this.columns),
                                                }));
    this.head = 0;
    this.pending = 0;
    this.current = this.lanes.map(() => [0, 0]);
  }

  // Samples per column at a sample rate.
  setSampleRate(rate) {
    this.perColumn = Math.max(1, Math.round((rate * this.seconds) / this.columns));
  }

  push(blocks) {
    const n = blocks[0].length;
    for (let i = 0; i < n; ++i) {
      for (let k = 0; k < 3; ++k) {
        const v = blocks[k][i];
        const c = this.current[k];
        if (v < c[0]) c[0] = v;
        if (v > c[1]) c[1] = v;
      }
      if (++this.pending >= this.perColumn) {
        for (let k = 0; k < 3; ++k) {
          this.lanes[k].min[this.head] = this.current[k][0];
          this.lanes[k].max[this.head] = this.current[k][1];
          this.current[k] = [0, 0];
        }
        this.head = (this.head + 1) % this.columns;
        this.pending = 0;
      }
    }
  }

  clear() {
    for (const lane of this.lanes) {
      lane.min.fill(0);
      lane.max.fill(0);
    }
  }

  draw() {
    const ratio = cssScale(this.canvas);
    const g = this.canvas.getContext('2d');
    const {width, height} = this.canvas;
    g.clearRect(0, 0, width, height);
    const laneHeight = height / 3;
    g.font = `${11 * ratio}px system-ui, sans-serif`;
    const names = {input: 'Input', left: 'Out Left', right: 'Out Right'};
    this.lanes.forEach((lane, k) => {
      const middle = laneHeight * (k + 0.5);
      const half = laneHeight * 0.44;
      g.fillStyle = GRID;
      g.fillRect(0, Math.round(middle), width, 1);
      if (k > 0) g.fillRect(0, Math.round(laneHeight * k), width, 1);
      g.fillStyle = COLOURS[lane.name];
      const step = width / this.columns;
      for (let i = 0; i < this.columns; ++i) {
        const at = (this.head + i) % this.columns;
        const top = middle - Math.min(1, lane.max[at]) * half;
        const bottom = middle - Math.max(-1, lane.min[at]) * half;
        g.fillRect(i * step, top, Math.max(1, step - 0.5), Math.max(1, bottom - top));
      }
      g.fillStyle = LABEL;
      g.fillText(names[lane.name], 6 * ratio, laneHeight * k + 14 * ratio);
    });
  }
}

// The response plot: `draw(curve)` with curve = {frequencies, decibels, corner, sampleRate}.
export class ResponsePlot {
  constructor(canvas) {
    this.canvas = canvas;
    canvas.dataset.aspect = String(canvas.height / canvas.width);
    this.top = 12;
    this.bottom = -48;
  }

  draw(curve) {
    const ratio = cssScale(this.canvas);
    const g = this.canvas.getContext('2d');
    const {width, height} = this.canvas;
    g.clearRect(0, 0, width, height);
    if (!curve) return;
    const left = 40 * ratio, right = width - 10 * ratio;
    const top = 10 * ratio, bottom = height - 22 * ratio;
    const low = Math.log10(20), high = Math.log10(curve.sampleRate / 2);
    const x = (f) => left + ((Math.log10(f) - low) / (high - low)) * (right - left);
    const y = (db) => top +
        ((this.top - Math.max(this.bottom, Math.min(this.top, db))) / (this.top - this.bottom)) *
            (bottom - top);
    g.font = `${10.5 * ratio}px system-ui, sans-serif`;
    g.lineWidth = 1;
    g.strokeStyle = GRID;
    g.fillStyle = LABEL;
    g.textAlign = 'right';
    for (let db = this.top; db >= this.bottom; db -= 12) {
      g.beginPath();
      g.moveTo(left, y(db));
      g.lineTo(right, y(db));
      g.stroke();
      g.fillText(`${db} dB`, left - 4 * ratio, y(db) + 3.5 * ratio);
    }
    g.textAlign = 'center';
    for (const f of [50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000]) {
      if (f >= curve.sampleRate / 2) break;
      g.beginPath();
      g.moveTo(x(f), top);
      g.lineTo(x(f), bottom);
      g.stroke();
      g.fillText(f >= 1000 ? `${f / 1000}k` : `${f}`, x(f), bottom + 14 * ratio);
    }
    // The curve, filled below.
    g.beginPath();
    let started = false;
    curve.frequencies.forEach((f, i) => {
      if (f < 20) return;
      const px = x(f), py = y(curve.decibels[i]);
      if (!started) {
        g.moveTo(px, py);
        started = true;
      } else {
        g.lineTo(px, py);
      }
    });
    g.strokeStyle = '#e0a14a';
    g.lineWidth = 2 * ratio;
    g.stroke();
    g.lineTo(right, bottom);
    g.lineTo(left, bottom);
    g.closePath();
    g.fillStyle = 'rgba(224, 161, 74, 0.12)';
    g.fill();
    if (curve.corner > 20) {
      g.setLineDash([5 * ratio, 4 * ratio]);
      g.strokeStyle = '#f2d7a8';
      g.lineWidth = 1.2 * ratio;
      g.beginPath();
      g.moveTo(x(curve.corner), top);
      g.lineTo(x(curve.corner), bottom);
      g.stroke();
      g.setLineDash([]);
    }
  }
}
