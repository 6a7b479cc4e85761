import { createRoot } from 'react-dom/client';
import './styles/index.css';
import { App } from './App.jsx';

createRoot(document.getElementById('racine')).render(<App />);
