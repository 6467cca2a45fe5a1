// The three totals cards of the Home and Usage pages: input, output and cache-read tokens.

const CARDS = [
  { className: "card-input", icon: "↓" },
  { className: "card-output", icon: "↑" },
  { className: "card-cache", icon: "⚙" },
] as const;

export interface StatCardsProps {
  /** Input, output and cache labels, already translated. */
  labels: readonly [string, string, string];
  /** The three values as they are shown. */
  values: readonly [string, string, string];
}

export function StatCards({ labels, values }: StatCardsProps) {
  return (
    <div className="stats-grid">
      {CARDS.map((card, i) => (
        <div key={card.className} className={`stat-card ${card.className}`}>
          <div className="stat-icon">{card.icon}</div>
          <div className="stat-content">
            <div className="stat-label">{labels[i]}</div>
            <div className="stat-value">{values[i]}</div>
          </div>
        </div>
      ))}
    </div>
  );
}
