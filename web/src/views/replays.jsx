// Placeholder until the view is written.
export function Replays() {
  return <section class="view"><h1>Replays</h1></section>;
}
