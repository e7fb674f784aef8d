// Placeholder until the replay page is written: reads its data element.
const data = JSON.parse(document.getElementById('replay-data').textContent);
document.body.dataset.players = String((data.data && data.data.players || []).length);
