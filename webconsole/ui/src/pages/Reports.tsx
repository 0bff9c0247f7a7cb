import { useEffect, useState } from 'preact/hooks';
import { mgmt } from '../api';
import type { DailyStat, GetReportDataResponse, TimimgStat } from '../types';
import { Loading, Page } from '../ui';
import { Unavailable } from './Users';

interface Series {
  label: string;
  cls: string;
  values: number[];
}

// A stacked bar chart in SVG, drawn here so that no chart library is needed;
// the same numbers follow as a table for screen readers and for copying.
export function BarChart({ title, categories, series }: { title: string; categories: string[]; series: Series[] }) {
  const totals = categories.map((_, i) => series.reduce((s, x) => s + (x.values[i] || 0), 0));
  const max = Math.max(1, ...totals);
  const W = 640, H = 240, left = 40, bottom = 40, top = 10;
  const bw = (W - left) / Math.max(1, categories.length);
  const y = (v: number) => top + (H - top - bottom) * (1 - v / max);
  return (
    <figure class="chart">
      <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-label={title}>
        <line x1={left} y1={y(0)} x2={W} y2={y(0)} class="axis" />
        <text x={left - 4} y={y(max) + 4} class="tick" text-anchor="end">
          {max}
        </text>
        <text x={left - 4} y={y(0)} class="tick" text-anchor="end">
          0
        </text>
        {categories.map((c, i) => {
          let acc = 0;
          return (
            <g key={c}>
              {series.map((s) => {
                const v = s.values[i] || 0;
                const y0 = y(acc), y1 = y(acc + v);
                acc += v;
                return v ? (
                  <rect key={s.label} x={left + i * bw + bw * 0.15} width={bw * 0.7} y={y1} height={y0 - y1} class={s.cls}>
                    <title>{`${c}: ${s.label} ${v}`}</title>
                  </rect>
                ) : null;
              })}
              {(categories.length <= 14 || i % Math.ceil(categories.length / 14) === 0) && (
                <text x={left + i * bw + bw / 2} y={H - bottom + 16} class="tick" text-anchor="middle">
                  {c}
                </text>
              )}
            </g>
          );
        })}
      </svg>
      <figcaption>
        {title}
        <ul class="legend">
          {series.map((s) => (
            <li key={s.label}>
              <span class={'swatch ' + s.cls} aria-hidden="true" /> {s.label}
            </li>
          ))}
        </ul>
      </figcaption>
      <details>
        <summary>Numbers</summary>
        <table class="grid">
          <thead>
            <tr>
              <th scope="col">{title.includes('time') ? 'Range' : 'Day'}</th>
              {series.map((s) => (
                <th scope="col" key={s.label}>
                  {s.label}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {categories.map((c, i) => (
              <tr key={c}>
                <th scope="row">{c}</th>
                {series.map((s) => (
                  <td key={s.label}>{s.values[i] || 0}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </details>
    </figure>
  );
}

export const TIME_BUCKETS = [100, 250, 500, 1000, 2000, 5000];

export function bucketTimes(stats: TimimgStat[]): number[] {
  const counts = TIME_BUCKETS.map(() => 0);
  for (const s of stats) {
    const i = TIME_BUCKETS.findIndex((b) => s.timeTotal < b);
    counts[i < 0 ? TIME_BUCKETS.length - 1 : i]++;
  }
  return counts;
}

function bucketLabels(): string[] {
  return TIME_BUCKETS.map((b, i) => (i === TIME_BUCKETS.length - 1 ? `≥ ${TIME_BUCKETS[i - 1]} ms` : `< ${b} ms`));
}

export function Reports() {
  const [daily, setDaily] = useState<DailyStat[] | null>(null);
  const [times, setTimes] = useState<TimimgStat[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    mgmt<GetReportDataResponse>('getReportData', { type: 0 }).then((a) => setDaily(a.dailyStat || []), setError);
    mgmt<GetReportDataResponse>('getReportData', { type: 1 }).then((a) => setTimes(a.timimgStat || []), setError);
  }, []);
  return (
    <Page title="Reports">
      {error ? (
        <Unavailable error={error} what="Reports" />
      ) : (
        <>
          {!daily ? (
            <Loading what="daily logons" />
          ) : daily.length === 0 ? (
            <p>No logons recorded yet.</p>
          ) : (
            <BarChart
              title="Daily logons by outcome"
              categories={daily.map((d) => d.name)}
              series={[
                { label: 'Success', cls: 's-ok', values: daily.map((d) => d.success) },
                { label: 'Wrong password', cls: 's-pwd', values: daily.map((d) => d.failureWrongPwd) },
                { label: 'Unknown user', cls: 's-user', values: daily.map((d) => d.failureUnknownUser) },
                { label: 'Other failure', cls: 's-fail', values: daily.map((d) => d.failure) },
              ]}
            />
          )}
          {!times ? null : times.length > 0 && (
            <BarChart title="Logon times" categories={bucketLabels()} series={[{ label: 'Logons', cls: 's-ok', values: bucketTimes(times) }]} />
          )}
        </>
      )}
    </Page>
  );
}
