interface Props {
  size: number;
}

/** The product mark: a speech bubble on a teal-to-indigo tile. */
export function Logo({ size }: Props) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <defs>
        <linearGradient id="bc-logo" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#14968a" />
          <stop offset="1" stopColor="#3c3cd2" />
        </linearGradient>
      </defs>
      <rect x="3" y="3" width="58" height="58" rx="13" fill="url(#bc-logo)" />
      <path
        d="M16 18h32a6 6 0 0 1 6 6v12a6 6 0 0 1-6 6H32l-12 9 2-9h-6a6 6 0 0 1-6-6V24a6 6 0 0 1 6-6z"
        fill="#fff"
      />
      <circle cx="24" cy="30" r="2.6" fill="#2a6fb0" />
      <circle cx="32" cy="30" r="2.6" fill="#2a6fb0" />
      <circle cx="40" cy="30" r="2.6" fill="#2a6fb0" />
    </svg>
  );
}
